// Browser stand-in for the application behind the IPC: answers every command
// with records of the application's forms, keeps a simulated state in memory
// and pushes "snapshot", "levels" and "cloud" events. Only timers: no network,
// no storage, a reload starts afresh. Loaded only when the page runs outside
// the application.
import type { CommandName, IpcBridge, MockCommands, UnlistenFn } from "../ipc/types";
import type {
  AppInfo,
  Blocker,
  CloudStatus,
  ConnectionTest,
  InputDeviceInfo,
  Levels,
  LoginOutcome,
  RadioRef,
  ReleaseNotice,
  ServerProfile,
  SinkState,
  SinkStatus,
  Snapshot,
  StreamInfo,
  TargetInfo,
  UpdateInfo,
} from "../ipc/types";
import { defaultProfile, listenUrlOf } from "../servers/profile";

export interface MockOptions {
  /** Query string to read instead of the page's own (tests). */
  search?: string;
  /** Source of the random offsets, [0, 1). */
  random?: () => number;
}

// ---- sample data (placeholders) ----

const WRONG_PASSWORD = "wrong";
const OFFLINE_PASSWORD = "offline";
const BACKEND_URL = "https://backend.kestrun.example";
const CLOUD_LINK_URL = "https://cloud.kestrun.example/encoder/link";
const SITE_URL = "https://kestrun.example";
const DEVICE_ID = "5c0f3a7e-91d2-4b6e-8a4f-2d9e1b7c6a30";
const DEVICE_NAME = "studio-pc";
const DATA_DIR = "/home/user/.local/share/com.kestrun.broadcaster";
const LINK_CODE = "R3WT-H8NB";
const LINKED_EMAIL = "studio@radio-nord.example";
const PROGRAMME_TITLE = "Morning Show";
const TYPED_TITLE = "Live from the studio";
const NOWPLAYING_PATH = "/home/user/Music/nowplaying.txt";
const FILE_TITLE = "The Night Owls – Harbour Lights";
const SAMPLE_HOST_SC = "sc.radio-nord.example";

const RADIOS: RadioRef[] = [
  { codename: "radio-nord", name: "Ràdio Nord" },
  { codename: "onda-sur", name: "Onda Sur" },
  { codename: "city-wave", name: "City Wave" },
];

const INPUT_DEVICES: InputDeviceInfo[] = [
  { name: "USB Audio Interface Analog Stereo", isDefault: false, sampleRate: 48000, channels: 2, kind: "input" },
  { name: "Built-in Audio Analog Stereo", isDefault: true, sampleRate: 48000, channels: 2, kind: "input" },
  { name: "Mixing Desk Line In", isDefault: false, sampleRate: 44100, channels: 2, kind: "input" },
  { name: "loopback:Built-in Audio Analog Stereo", isDefault: true, sampleRate: 48000, channels: 2, kind: "loopback" },
  { name: "loopback:HDMI Output", isDefault: false, sampleRate: 48000, channels: 2, kind: "loopback" },
  { name: "app:Music Player", isDefault: false, sampleRate: null, channels: null, kind: "application" },
  { name: "app:Web Browser", isDefault: false, sampleRate: null, channels: null, kind: "application" },
];

const STREAMS: StreamInfo[] = [
  { id: 101, name: "HD", mount: "/radionord-hd", bitrate: 128, format: "mp3", supported: true },
  { id: 102, name: "SD", mount: "/radionord-sd", bitrate: 56, format: "mp3", supported: true },
];

const TARGETS: TargetInfo[] = [
  { name: "Primary", host: "stream1.kestrun.example", port: 20042, tls: true },
  { name: "Backup", host: "stream2.kestrun.example", port: 20042, tls: true },
];

const CHANNELS = [
  { slug: "main", name: "Ràdio Nord" },
  { slug: "plus", name: "Ràdio Nord Plus" },
];

function channelStreams(slug: string): StreamInfo[] {
  if (slug === "main") return STREAMS;
  return [
    { id: 201, name: "HD", mount: `/${slug}-hd`, bitrate: 128, format: "mp3", supported: true },
    { id: 202, name: "SD", mount: `/${slug}-sd`, bitrate: 56, format: "mp3", supported: true },
  ];
}

function sampleProfiles(): ServerProfile[] {
  return [
    {
      ...defaultProfile(),
      id: "p-ice",
      name: "Icecast HD",
      host: "icecast.radio-nord.example",
      port: 8443,
      tls: true,
      mount: "/live",
      bitrate: 128,
    },
    {
      ...defaultProfile(),
      id: "p-ice64",
      name: "Icecast mobile",
      host: "icecast.radio-nord.example",
      port: 8443,
      tls: true,
      mount: "/live64",
      bitrate: 64,
    },
    {
      ...defaultProfile(),
      id: "p-sc",
      name: "SHOUTcast",
      kind: "shoutcast2",
      host: SAMPLE_HOST_SC,
      port: 8200,
      streamId: 1,
      bitrate: 96,
    },
  ];
}

function samplePasswords(): Map<string, string> {
  return new Map([
    ["p-ice", "hackme-hd"],
    ["p-ice64", "hackme-64"],
    ["p-sc", "hackme-sc"],
  ]);
}

// ---- helpers ----

type Changes = Partial<Snapshot>;

function ago(seconds: number): string {
  return new Date(Date.now() - seconds * 1000).toISOString();
}

function errorText(code: string, detail: string | null = null): string {
  return JSON.stringify({ code, detail });
}

function round1(x: number): number {
  const r = Math.round(x * 10) / 10;
  return r === 0 ? 0 : r;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The release date in the form the application renders an update's date. */
function updateDate(d: Date): string {
  const p2 = (n: number) => String(n).padStart(2, "0");
  const nanos = String(d.getUTCMilliseconds() * 1_000_000).padStart(9, "0").replace(/0+$/, "") || "0";
  return (
    `${String(d.getUTCFullYear()).padStart(4, "0")}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())} ` +
    `${d.getUTCHours()}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())}.${nanos} +00:00:00`
  );
}

function streamOutputs(state: SinkState, streams: StreamInfo[], targets: TargetInfo[]): SinkStatus[] {
  const since = ago(2520);
  const out: SinkStatus[] = [];
  for (const s of streams) {
    for (const t of targets) {
      const effective: SinkState = s.supported ? state : "unsupported";
      out.push({
        streamId: s.id,
        streamName: s.name,
        mount: s.mount,
        bitrate: s.bitrate,
        target: t.name,
        state: effective,
        errorCode: null,
        error: null,
        since,
        bytesSent: effective === "connected" ? 38_000_000 : 0,
        reconnects: 0,
        profileId: null,
        listenUrl: null,
      });
    }
  }
  return out;
}

function profileMount(p: ServerProfile): string {
  if (p.kind === "icecast") return p.mount;
  if (p.kind === "shoutcast2") return `#${p.streamId ?? 1}`;
  return "";
}

function profileOutputs(
  profiles: ServerProfile[],
  changes: Record<string, Partial<SinkStatus>> = {},
): SinkStatus[] {
  const since = ago(300);
  return profiles
    .filter((p) => p.enabled)
    .map((p, index) => ({
      streamId: index,
      streamName: p.name,
      mount: profileMount(p),
      bitrate: p.bitrate,
      target: p.name,
      state: "idle" as SinkState,
      errorCode: null,
      error: null,
      since,
      bytesSent: 0,
      reconnects: 0,
      profileId: p.id,
      listenUrl: listenUrlOf(p),
      ...changes[p.id],
    }));
}

function loggedInBase(radio: RadioRef = RADIOS[0]): Snapshot {
  return {
    appVersion: "0.1.0",
    loggedIn: true,
    radio,
    deviceId: DEVICE_ID,
    deviceName: DEVICE_NAME,
    backend: {
      url: BACKEND_URL,
      reachable: true,
      lastOk: ago(0.8),
      unreachableSince: null,
      lastError: null,
      revoked: false,
    },
    role: "standby",
    localStop: false,
    desiredRev: 7,
    appliedRev: 7,
    gainDb: 0,
    transition: null,
    input: { device: INPUT_DEVICES[0].name, state: "ok", error: null, errorCode: null },
    sinks: streamOutputs("idle", STREAMS, TARGETS),
    streams: STREAMS,
    targets: TARGETS,
    title: {
      current: PROGRAMME_TITLE,
      source: "programme",
      manual: null,
      nowplayingFile: null,
      programme: PROGRAMME_TITLE,
    },
    configVersion: "9f3c2a1b7e4d",
    updateRequired: false,
    lastError: null,
    goOnAirBlocker: null,
    busy: false,
    warnings: [],
    loudness: { enabled: false, targetLufs: -16, maxGainDb: 12 },
    mode: "kestrun",
    profiles: [],
    sending: false,
    notSendingReason: null,
    channel: CHANNELS[0],
    channels: CHANNELS,
    channelPending: null,
  };
}

function loggedOutBase(): Snapshot {
  return {
    ...loggedInBase(),
    mode: "kestrun",
    loggedIn: false,
    radio: null,
    deviceId: null,
    sinks: [],
    streams: [],
    targets: [],
    input: { device: null, state: "none", error: null, errorCode: null },
    title: { current: null, source: "none", manual: null, nowplayingFile: null, programme: null },
    channel: null,
    channels: [],
  };
}

function standaloneBase(
  profiles: ServerProfile[],
  onAir: boolean,
  changes: Record<string, Partial<SinkStatus>> = {},
): Snapshot {
  return {
    ...loggedOutBase(),
    mode: "standalone",
    profiles,
    role: onAir ? "on_air" : "standby",
    input: { device: INPUT_DEVICES[0].name, state: "ok", error: null, errorCode: null },
    title: { current: TYPED_TITLE, source: "manual", manual: TYPED_TITLE, nowplayingFile: null, programme: null },
    sinks: profileOutputs(profiles, onAir ? changes : {}),
  };
}

function onAirVariant(s: Snapshot): Snapshot {
  const sinks = streamOutputs("connected", s.streams, s.targets);
  if (sinks[3]) {
    sinks[3] = {
      ...sinks[3],
      state: "connecting",
      reconnects: 3,
      error: "connection refused",
      errorCode: "unreachable",
      since: ago(9),
      bytesSent: 0,
    };
  }
  return {
    ...s,
    role: "on_air",
    localStop: false,
    sinks,
    title: { ...s.title, current: FILE_TITLE, source: "now_playing_file", nowplayingFile: NOWPLAYING_PATH },
  };
}

function withSinks(s: Snapshot, edit: (sink: SinkStatus, index: number) => SinkStatus): Snapshot {
  return { ...s, sinks: s.sinks.map(edit) };
}

/** Fills the derived fields the application computes from the rest of the state. */
function deriveFlags(s: Snapshot, forced: Blocker | null): Snapshot {
  const sending = s.sinks.some((k) => k.state === "connected");
  const onAir = s.role === "on_air";
  if (s.mode === "standalone") {
    const hasProfile = s.profiles.some((p) => p.enabled && p.format === "mp3");
    return {
      ...s,
      sending,
      busy: onAir,
      localStop: false,
      goOnAirBlocker: onAir ? "already_on_air" : hasProfile ? null : "no_profiles",
      notSendingReason: null,
    };
  }
  let blocker: Blocker | null;
  if (!s.loggedIn) blocker = "not_logged_in";
  else if (onAir) blocker = "already_on_air";
  else if (s.updateRequired) blocker = "update_required";
  else if (s.backend.revoked) blocker = "device_revoked";
  else if (!s.backend.reachable) blocker = "backend_unreachable";
  else if (s.transition !== null) blocker = "transition_in_progress";
  else if (s.channelPending !== null) blocker = "no_config";
  else blocker = forced;
  return {
    ...s,
    sending,
    busy: onAir || s.transition !== null,
    goOnAirBlocker: blocker,
    notSendingReason: onAir && !sending ? s.notSendingReason : null,
  };
}

interface TestOutcome {
  ok: boolean;
  errorCode: string | null;
  detail: string | null;
  server: string | null;
}

function simulateTest(p: ServerProfile, password: string | null | undefined): TestOutcome {
  const fail = (errorCode: string, detail: string): TestOutcome => ({ ok: false, errorCode, detail, server: null });
  const host = p.host.trim();
  if (host.includes("nowhere")) return fail("dns", `resolve ${host}: Name or service not known`);
  if (p.port === 9 || host.includes("down")) {
    return fail("refused", `connect ${host}:${p.port}: Connection refused (os error 111)`);
  }
  if (p.kind === "icecast" && p.port === 8200) {
    return fail("wrong_server_kind", `a Shoutcast server answers on port ${p.port}`);
  }
  if (p.tls && p.port === 8000) return fail("tls_not_offered", `port ${p.port} answers without TLS`);
  if (!p.tls && p.port === 8443) return fail("tls_required", `port ${p.port} expects TLS`);
  if (password === WRONG_PASSWORD) {
    return fail("wrong_password", "wrong user name or password (HTTP 401 Authentication Required)");
  }
  return { ok: true, errorCode: null, detail: null, server: p.kind === "icecast" ? "Icecast 2.4.4" : null };
}

function titleFor(t: Snapshot["title"], manual: string | null, file: string | null): Snapshot["title"] {
  const programme = t.programme;
  if (manual !== null) return { current: manual, source: "manual", manual, nowplayingFile: file, programme };
  if (file !== null) return { current: FILE_TITLE, source: "now_playing_file", manual, nowplayingFile: file, programme };
  if (programme !== null) return { current: programme, source: "programme", manual, nowplayingFile: file, programme };
  return { current: null, source: "none", manual, nowplayingFile: file, programme };
}

function blank(value: unknown): boolean {
  return value === null || value === undefined || (typeof value === "string" && value.trim() === "");
}

const FORCED_BLOCKERS: Record<string, Blocker> = {
  blocked_broadcaster_not_enabled: "broadcaster_not_enabled",
  blocked_source_password_unavailable: "source_password_unavailable",
  blocked_no_config: "no_config",
  blocked_no_streams: "no_streams",
};

function scenarioSnapshot(scenario: string): Snapshot {
  const base = loggedInBase();
  switch (scenario) {
    case "logged_out":
    case "choose_radio":
      return loggedOutBase();
    case "first_run":
      return { ...loggedOutBase(), mode: null };
    case "on_air_not_sending":
      return {
        ...base,
        role: "on_air",
        streams: [],
        targets: [],
        sinks: [],
        configVersion: null,
        lastError: { code: "source_password_unavailable" },
        notSendingReason: "source_password_unavailable",
      };
    case "on_air_no_streams":
      return { ...base, role: "on_air", streams: [], sinks: [], lastError: null, notSendingReason: "no_streams" };
    case "blocked_no_streams":
      return { ...base, streams: [], sinks: [] };
    case "standalone_empty":
      return standaloneBase([], false);
    case "standalone_standby":
      return standaloneBase(sampleProfiles(), false);
    case "standalone_on_air": {
      const changes = Object.fromEntries(
        sampleProfiles().map((p) => [p.id, { state: "connected" as SinkState, bytesSent: 12_000_000 }]),
      );
      return standaloneBase(sampleProfiles(), true, changes);
    }
    case "standalone_partial":
      return standaloneBase(sampleProfiles(), true, {
        "p-sc": {
          state: "auth_failed",
          errorCode: "wrong_password",
          error: "the server refused: Invalid Password",
          reconnects: 4,
          since: ago(50),
        },
        "p-ice64": {
          state: "mount_busy",
          errorCode: "mount_busy",
          error: "mount in use by another source (HTTP 403 Forbidden)",
          reconnects: 1,
          since: ago(80),
        },
        "p-ice": { state: "connected", bytesSent: 12_000_000 },
      });
    case "standalone_connecting": {
      const tls = {
        state: "error" as SinkState,
        errorCode: "tls_required",
        error: "the server expects TLS: port 8443 expects TLS",
        reconnects: 6,
        since: ago(120),
      };
      return standaloneBase(sampleProfiles(), true, {
        "p-ice": tls,
        "p-ice64": tls,
        "p-sc": {
          state: "unreachable",
          errorCode: "refused",
          error: `connect ${SAMPLE_HOST_SC}:8201: Connection refused (os error 111)`,
          reconnects: 6,
          since: ago(120),
        },
      });
    }
    case "on_air":
      return onAirVariant(base);
    case "stopped_locally":
      return { ...base, localStop: true };
    case "transition_release":
      return { ...onAirVariant(base), transition: { id: "t1", state: "requested", yourPart: "release" } };
    case "transition_take":
      return withSinks({ ...base, transition: { id: "t1", state: "released", yourPart: "take" } }, (k) => ({
        ...k,
        state: "connecting",
        bytesSent: 0,
      }));
    case "backend_unreachable": {
      const s = onAirVariant(base);
      return {
        ...s,
        backend: {
          ...s.backend,
          reachable: false,
          unreachableSince: ago(1020),
          lastError: { code: "backend_unreachable", detail: "connection timed out" },
        },
      };
    }
    case "revoked": {
      const s = onAirVariant(base);
      return { ...s, backend: { ...s.backend, revoked: true } };
    }
    case "update_required":
      return { ...base, updateRequired: true };
    case "unsupported_streams":
      return onAirVariant({
        ...base,
        streams: [
          ...STREAMS,
          { id: 125, name: "AAC+", mount: "/radionord-aac", bitrate: 48, format: "aac", supported: false },
        ],
      });
    case "input_lost": {
      const s = onAirVariant(base);
      return { ...s, input: { ...s.input, state: "lost", error: "device unplugged", errorCode: "device_unavailable" } };
    }
    case "app_not_running":
      return {
        ...onAirVariant(base),
        input: {
          device: "app:Music Player",
          state: "lost",
          error: "application not running: Music Player",
          errorCode: "app_not_running",
        },
      };
    case "loopback":
      return {
        ...onAirVariant(base),
        input: { device: INPUT_DEVICES[3].name, state: "ok", error: null, errorCode: null },
      };
    case "warnings":
      return {
        ...base,
        warnings: [
          { code: "secrets_file", detail: "secrets are stored in a file (no system keychain)" },
          { code: "future_warning", detail: "an English warning the UI has no message for" },
        ],
      };
    case "sink_errors": {
      const since = ago(40);
      const faults: Record<number, Partial<SinkStatus>> = {
        1: {
          state: "auth_failed",
          errorCode: "auth_failed",
          error: "wrong source credentials, or this mount is not configured on the master",
          reconnects: 2,
        },
        2: { state: "mount_busy", errorCode: "mount_busy", error: "mount in use by another source", reconnects: 1 },
        3: {
          state: "error",
          errorCode: "brand_new_code",
          error: "the master refused: too many streams connected",
          reconnects: 5,
        },
      };
      return withSinks(onAirVariant(base), (k, i) => (faults[i] ? { ...k, ...faults[i], bytesSent: 0, since } : k));
    }
    case "last_error":
      return { ...base, lastError: { code: "audio", detail: "the input device stopped delivering samples" } };
    case "blocked_backend_unreachable":
      return { ...base, backend: { ...base.backend, reachable: false, unreachableSince: ago(240) } };
    case "blocked_device_revoked":
      return { ...base, backend: { ...base.backend, revoked: true } };
    case "blocked_transition_in_progress":
      return { ...base, transition: { id: "t1", state: "requested", yourPart: null } };
    default:
      return base;
  }
}

const CORE_ERROR = errorText("storage", "permission denied: config.json");
const CORE_ERROR_EXEMPT = new Set(["get_app_info", "ui_log"]);

/** Creates the mock bridge; reads the URL parameters once. */
export function createMockBridge(options: MockOptions = {}): IpcBridge {
  const params = new URLSearchParams(
    options.search ?? (typeof window === "undefined" ? "" : window.location.search),
  );
  const random = options.random ?? Math.random;
  const scenario = params.get("scenario") ?? "logged_out";
  const cloudParam = params.get("cloud") ?? "unlinked";
  const forced: Blocker | null = FORCED_BLOCKERS[scenario] ?? null;

  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const passwords = samplePasswords();
  let autostart = true;
  let consent: boolean | null = params.get("usage") === "ask" ? null : true;

  function emit(event: string, payload: unknown): void {
    for (const h of [...(handlers.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        // A failing page handler must not stop the simulation; surface it the
        // way an uncaught error in an event callback would be.
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  // ---- starting snapshot ----
  let first = scenarioSnapshot(scenario);
  let firstForced = forced;
  const kestrunLoggedIn = () => first.loggedIn && first.mode === "kestrun";
  if (params.get("loudness") === "on") {
    first = { ...first, loudness: { enabled: true, targetLufs: -16, maxGainDb: 12 } };
  }
  if (params.get("channels") === "1" && kestrunLoggedIn()) {
    first = { ...first, channels: CHANNELS.filter((c) => c.slug === "main") };
  }
  const channelParam = params.get("channel");
  if (channelParam !== null && channelParam !== "main" && kestrunLoggedIn()) {
    const known = CHANNELS.find((c) => c.slug === channelParam);
    const streams = known ? channelStreams(channelParam) : [];
    const onAir = first.role === "on_air";
    const title =
      first.title.source === "programme"
        ? { ...first.title, current: null, source: "none" as const, programme: null }
        : { ...first.title, programme: null };
    first = {
      ...first,
      channel: known ?? { slug: channelParam, name: "" },
      streams,
      sinks: streamOutputs(onAir ? "connected" : "idle", streams, first.targets),
      title,
    };
    if (!known) firstForced = "no_streams";
  }
  const switching = params.get("switching");
  if (switching !== null && kestrunLoggedIn()) first = { ...first, channelPending: switching };

  let snapshot = deriveFlags(first, firstForced);

  function publish(changes: Changes | ((s: Snapshot) => Changes)): void {
    const delta = typeof changes === "function" ? changes(snapshot) : changes;
    snapshot = deriveFlags({ ...snapshot, ...delta }, forced);
    emit("snapshot", snapshot);
  }

  const onAir = () => snapshot.role === "on_air";

  // ---- stand-alone outputs ----
  function startProfileOutputs(): void {
    const now = new Date().toISOString();
    publish((s) => ({
      role: "on_air",
      sinks: profileOutputs(
        s.profiles,
        Object.fromEntries(s.profiles.map((p) => [p.id, { state: "connecting" as SinkState, since: now }])),
      ),
    }));
    setTimeout(() => {
      publish((s) => {
        const since = new Date().toISOString();
        const changes: Record<string, Partial<SinkStatus>> = {};
        for (const p of s.profiles) {
          const r = simulateTest(p, passwords.get(p.id));
          if (r.ok) {
            changes[p.id] = { state: "connected", since };
          } else {
            const state: SinkState =
              r.errorCode === "wrong_password"
                ? "auth_failed"
                : r.errorCode === "dns" || r.errorCode === "refused"
                  ? "unreachable"
                  : "error";
            changes[p.id] = { state, errorCode: r.errorCode, error: r.detail, reconnects: 1, since };
          }
        }
        return { sinks: profileOutputs(s.profiles, changes) };
      });
    }, 1200);
  }

  function refreshProfileOutputs(): void {
    if (snapshot.mode !== "standalone") return;
    if (onAir()) startProfileOutputs();
    else publish((s) => ({ sinks: profileOutputs(s.profiles) }));
  }

  // ---- cloud ----
  const unlinkedCloud = (mode: CloudStatus["mode"]): CloudStatus => ({
    state: "unlinked",
    userCode: null,
    verificationUrl: null,
    verificationUrlComplete: null,
    expiresAt: null,
    email: null,
    lastOk: null,
    lastError: null,
    mode,
  });
  const linkingCloud = (): Partial<CloudStatus> => ({
    state: "linking",
    userCode: LINK_CODE,
    verificationUrl: CLOUD_LINK_URL,
    verificationUrlComplete: `${CLOUD_LINK_URL}?code=${LINK_CODE}`,
    expiresAt: new Date(Date.now() + 900_000).toISOString(),
    email: null,
    lastOk: ago(1),
    lastError: null,
    mode: "standalone",
  });
  const linkedCloud = (): Partial<CloudStatus> => ({
    state: "linked",
    userCode: null,
    verificationUrl: null,
    verificationUrlComplete: null,
    expiresAt: null,
    email: LINKED_EMAIL,
    lastOk: new Date().toISOString(),
    lastError: null,
  });
  let cloud: CloudStatus = unlinkedCloud("standalone");
  let cloudTimer: ReturnType<typeof setTimeout> | undefined;
  function cloudChange(changes: Partial<CloudStatus>): void {
    cloud = { ...cloud, ...changes };
    emit("cloud", cloud);
  }
  function cloudLater(ms: number, changes: () => Partial<CloudStatus>): void {
    clearTimeout(cloudTimer);
    cloudTimer = setTimeout(() => {
      cloudTimer = undefined;
      cloudChange(changes());
    }, ms);
  }
  function dropCloudTimer(): void {
    clearTimeout(cloudTimer);
    cloudTimer = undefined;
  }
  switch (cloudParam) {
    case "linking":
      cloud = { ...cloud, ...linkingCloud() };
      cloudLater(8000, linkedCloud);
      break;
    case "linked":
      cloud = { ...cloud, state: "linked", email: LINKED_EMAIL, lastOk: ago(20) };
      break;
    case "linked_offline":
      cloud = {
        ...cloud,
        state: "linked",
        email: LINKED_EMAIL,
        lastOk: ago(1020),
        lastError: { code: "backend_unreachable", detail: "connection timed out" },
      };
      break;
    case "revoked":
      cloud = { ...cloud, state: "revoked", lastOk: ago(60) };
      break;
    case "managed":
      cloud = { ...cloud, mode: "kestrun" };
      break;
    case "standalone_only":
      cloud = { ...cloud, mode: null };
      break;
  }

  async function cloudCommand(command: string): Promise<CloudStatus> {
    switch (command) {
      case "cloud_link_start":
        if (cloud.mode !== "standalone") throw errorText("not_standalone");
        if (cloud.state === "linked") throw errorText("already_linked");
        if (cloud.state === "linking") return cloud;
        await sleep(500);
        if (cloudParam === "unavailable") throw errorText("cloud_unavailable");
        cloudChange(linkingCloud());
        if (cloudParam === "expired" || cloudParam === "denied") {
          const code = cloudParam === "expired" ? "link_expired" : "link_denied";
          cloudLater(5000, () => ({ ...unlinkedCloud(cloud.mode), lastError: { code } }));
        } else {
          cloudLater(8000, linkedCloud);
        }
        return cloud;
      case "cloud_link_cancel":
        dropCloudTimer();
        if (cloud.state === "linking") cloudChange(unlinkedCloud(cloud.mode));
        return cloud;
      case "cloud_unlink":
        dropCloudTimer();
        await sleep(300);
        cloudChange(unlinkedCloud(cloud.mode));
        return cloud;
      default:
        return cloud;
    }
  }

  // ---- release and update ----
  const releaseParam = params.get("release");
  const releaseNotice: ReleaseNotice | null =
    releaseParam === null
      ? null
      : {
          version: releaseParam,
          currentVersion: "0.3.0",
          url: {
            en: `${SITE_URL}/en/#download`,
            es: `${SITE_URL}/es/#download`,
            ca: `${SITE_URL}/ca/#download`,
          },
        };

  // ---- commands ----
  // One handler per command, typed by the command map: a command left out or
  // answered in the wrong shape does not compile.
  const commands: MockCommands = {
    get_snapshot: async () => {
      return snapshot;
    },

    get_app_info: async () => {
      const info: AppInfo = {
        version: "0.1.0",
        gitSha: "4e1d9b2",
        os: "linux arch",
        dataDir: DATA_DIR,
        logDir: `${DATA_DIR}/logs`,
        deviceName: DEVICE_NAME,
        backendUrl: BACKEND_URL,
        trayAvailable: params.get("tray") !== "0",
        crashReports: false,
        coreError: scenario === "core_error" ? CORE_ERROR : null,
      };
      return info;
    },

    login: async (args) => {
      await sleep(500);
      const username = String(args.username ?? "").trim();
      const password = String(args.password ?? "");
      const radio = blank(args.radio) ? null : String(args.radio).trim();
      if (password === WRONG_PASSWORD) throw errorText("invalid_credentials");
      if (password === OFFLINE_PASSWORD) throw errorText("backend_unreachable", "dns error");
      if (username === "editor") throw errorText("not_radio_admin");
      if (radio === null && (username === "multi" || scenario === "choose_radio")) {
        const outcome: LoginOutcome = { kind: "chooseRadio", radios: RADIOS };
        return outcome;
      }
      const chosen = RADIOS.find((r) => r.codename === radio) ?? RADIOS[0];
      setTimeout(() => publish(loggedInBase(chosen)), 300);
      const outcome: LoginOutcome = { kind: "loggedIn", radio: chosen, deviceId: DEVICE_ID.slice(0, 8) };
      return outcome;
    },

    logout: async () => {
      setTimeout(() => publish(loggedOutBase()), 200);
      return null;
    },

    set_mode: async (args) => {
      if (snapshot.busy) throw errorText("on_air");
      if (args.mode === "standalone") {
        publish((s) => ({
          ...standaloneBase(s.profiles, false),
          loggedIn: s.loggedIn,
          radio: s.radio,
        }));
      } else {
        publish((s) => ({
          ...(s.loggedIn ? loggedInBase(s.radio ?? RADIOS[0]) : loggedOutBase()),
          mode: "kestrun",
          profiles: s.profiles,
        }));
      }
      return null;
    },

    go_on_air: async () => {
      if (snapshot.goOnAirBlocker !== null) throw errorText(snapshot.goOnAirBlocker, "mock");
      if (snapshot.mode === "standalone") {
        startProfileOutputs();
        return null;
      }
      await sleep(400);
      publish((s) => ({
        localStop: false,
        sinks: streamOutputs("connecting", s.streams, s.targets),
        desiredRev: s.desiredRev + 1,
      }));
      setTimeout(() => {
        publish((s) => ({ role: "on_air", appliedRev: s.desiredRev }));
        setTimeout(() => publish((s) => ({ sinks: streamOutputs("connected", s.streams, s.targets) })), 2200);
      }, 900);
      return null;
    },

    local_stop: async () => {
      if (snapshot.mode === "standalone") {
        publish((s) => ({ role: "standby", sinks: profileOutputs(s.profiles) }));
      } else {
        publish((s) => ({
          role: "standby",
          localStop: true,
          transition: null,
          sinks: streamOutputs("idle", s.streams, s.targets),
        }));
      }
      return null;
    },

    set_channel: async (args) => {
      await sleep(400);
      const slug = String(args.slug ?? "");
      if (snapshot.busy) throw errorText("channel_change_on_air");
      const target = snapshot.channels.find((c) => c.slug === slug);
      if (!target) throw errorText("channel_not_found");
      publish({ channelPending: slug });
      setTimeout(() => {
        publish((s) => {
          const streams = channelStreams(slug);
          const programme = slug === "main" ? PROGRAMME_TITLE : null;
          return {
            channel: target,
            streams,
            channelPending: null,
            sinks: streamOutputs("idle", streams, s.targets),
            configVersion: `cfg-${slug}`,
            title: titleFor({ ...s.title, programme }, s.title.manual, s.title.nowplayingFile),
          };
        });
      }, 1500);
      return null;
    },

    set_gain_db: async (args) => {
      const gainDb = args.gainDb;
      if (typeof gainDb !== "number" || !Number.isFinite(gainDb) || gainDb < -30 || gainDb > 20) {
        throw errorText("invalid_input", "gain must be between -30 and 20 dB");
      }
      if (snapshot.mode === "standalone") {
        publish({ gainDb });
        return null;
      }
      await sleep(250);
      publish((s) => ({ desiredRev: s.desiredRev + 1 }));
      setTimeout(() => publish((s) => ({ gainDb, appliedRev: s.desiredRev })), 1600);
      return null;
    },

    set_loudness: async (args) => {
      const target = args.targetLufs;
      if (typeof target !== "number" || !Number.isFinite(target) || target < -24 || target > -9) {
        throw errorText("invalid_input", "loudness target must be between -24 and -9 LUFS");
      }
      publish({ loudness: { enabled: Boolean(args.enabled), targetLufs: target, maxGainDb: 12 } });
      return null;
    },

    set_input_device: async (args) => {
      const device = blank(args.device)
        ? (INPUT_DEVICES.find((d) => d.isDefault)?.name ?? null)
        : String(args.device);
      publish((s) => ({
        desiredRev: s.desiredRev + 1,
        input: { device, state: "opening", error: null, errorCode: null },
      }));
      setTimeout(
        () =>
          publish((s) => ({
            appliedRev: s.desiredRev,
            input: { device, state: "ok", error: null, errorCode: null },
          })),
        1200,
      );
      return null;
    },

    list_input_devices: async () => {
      return INPUT_DEVICES;
    },

    set_manual_title: async (args) => {
      const manual = blank(args.title) ? null : String(args.title);
      publish((s) => ({ title: titleFor(s.title, manual, s.title.nowplayingFile) }));
      return null;
    },

    set_nowplaying_file: async (args) => {
      const file = blank(args.path) ? null : String(args.path);
      publish((s) => ({ title: titleFor(s.title, s.title.manual, file) }));
      return null;
    },

    pick_nowplaying_file: async () => {
      return NOWPLAYING_PATH;
    },

    get_autostart: async () => {
      return autostart;
    },

    set_autostart: async (args) => {
      autostart = Boolean(args.enabled);
      return null;
    },

    set_shell_labels: async () => {
      return null;
    },

    quit_app: async () => {
      return null;
    },

    ui_log: async () => {
      return null;
    },

    check_update: async () => {
      if (scenario !== "update_available") return null;
      const info: UpdateInfo = { version: "0.2.0", currentVersion: "0.1.0", notes: null, date: null };
      return info;
    },

    install_update: async () => {
      if (onAir()) throw errorText("update_while_on_air", "updates are never installed while on air");
      throw errorText("update_check_failed", "mock");
    },

    get_release_notice: async () => {
      return releaseNotice;
    },

    check_release: async () => {
      return releaseNotice;
    },

    open_release_page: async () => {
      throw errorText("open_failed", "mock");
    },

    usage_stats_status: async () => {
      return { available: true, consent };
    },

    set_usage_stats: async (args) => {
      consent = Boolean(args.consent);
      return null;
    },

    cloud_status: async () => {
      return cloudCommand("cloud_status");
    },

    cloud_link_start: async () => {
      return cloudCommand("cloud_link_start");
    },

    cloud_link_cancel: async () => {
      return cloudCommand("cloud_link_cancel");
    },

    cloud_unlink: async () => {
      return cloudCommand("cloud_unlink");
    },

    list_profiles: async () => {
      return snapshot.profiles;
    },

    save_profile: async (args) => {
      await sleep(300);
      const given = { ...defaultProfile(), ...(args.profile as Partial<ServerProfile> | undefined) };
      if (given.host.trim() === "") throw errorText("invalid_input", "host: a server name or IP address");
      const id = given.id !== "" ? given.id : `p-${randomId(random)}`;
      const name =
        given.name.trim() !== ""
          ? given.name
          : given.kind === "icecast"
            ? `${given.host}${given.mount}`
            : `${given.host}:${given.port}`;
      const saved: ServerProfile = { ...given, id, name };
      const password = args.password;
      if (typeof password === "string") {
        if (password === "") passwords.delete(id);
        else passwords.set(id, password);
      }
      publish((s) => {
        const at = s.profiles.findIndex((p) => p.id === id);
        const profiles = at >= 0 ? s.profiles.map((p, i) => (i === at ? saved : p)) : [...s.profiles, saved];
        return { profiles };
      });
      refreshProfileOutputs();
      return saved;
    },

    delete_profile: async (args) => {
      const id = String(args.id ?? "");
      passwords.delete(id);
      publish((s) => ({ profiles: s.profiles.filter((p) => p.id !== id) }));
      refreshProfileOutputs();
      return null;
    },

    test_connection: async (args) => {
      const started = Date.now();
      await sleep(700);
      const profile = { ...defaultProfile(), ...(args.profile as Partial<ServerProfile> | undefined) };
      const password = typeof args.password === "string" ? args.password : passwords.get(profile.id);
      const result: ConnectionTest = { ...simulateTest(profile, password), elapsedMs: Date.now() - started };
      return result;
    },
  };

  async function run(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (scenario === "core_error" && !CORE_ERROR_EXEMPT.has(command) && !command.startsWith("set_shell")) {
      throw CORE_ERROR;
    }
    if (!Object.prototype.hasOwnProperty.call(commands, command)) {
      throw errorText("other", `mock: unknown command ${command}`);
    }
    return (commands[command as CommandName] as (a: Record<string, unknown>) => Promise<unknown>)(args);
  }

  // ---- levels ----
  let t = 0;
  let agc = 0;
  let signalTicks = 0;
  const jitter = (spread: number) => (random() * 2 - 1) * spread;
  setInterval(() => {
    t += 0.05;
    const s = snapshot;
    const silent = s.input.state !== "ok" || !s.loggedIn;
    const loud = s.loudness;
    const programme = -18 + 2 * Math.sin(0.13 * t) + s.gainDb;
    if (!silent && loud.enabled) {
      const wanted = Math.min(loud.maxGainDb, Math.max(-15, loud.targetLufs - programme));
      const diff = wanted - agc;
      agc += diff * (diff < 0 ? 0.033 : 0.0124);
    } else if (!loud.enabled) {
      agc /= 2;
      if (Math.abs(agc) < 0.01) agc = 0;
    }
    signalTicks = silent ? 0 : signalTicks + 1;
    let levels: Levels;
    if (silent) {
      levels = { rmsDb: [-120, -120], peakDb: [-120, -120], gainReductionDb: 0, loudnessLufs: null, agcGainDb: round1(agc) };
    } else {
      const r = s.gainDb + agc;
      const channel = (phase: number): [number, number] => {
        const v = -16 + 5 * Math.sin(0.7 * t + phase) + 3 * Math.sin(2.3 * t + 2 * phase) + jitter(1.5) + r;
        const rms = Math.min(-1.5, v);
        return [rms, Math.min(-0.3, rms + 6 + random() * 4)];
      };
      const [rmsL, peakL] = channel(0);
      const [rmsR, peakR] = channel(0.6);
      levels = {
        rmsDb: [rmsL, rmsR],
        peakDb: [peakL, peakR],
        gainReductionDb: Math.min(8, Math.max(0, peakL + 1 + 0.2 * r)),
        // The first 3 s after the signal returns give no reading yet.
        loudnessLufs: signalTicks < 60 ? null : round1(programme + agc + jitter(0.2)),
        agcGainDb: round1(agc),
      };
    }
    emit("levels", levels);
  }, 50);

  // ---- one-off events ----
  const mockEvent = params.get("mockEvent");
  if (mockEvent !== null) {
    setTimeout(
      () => emit(mockEvent, mockEvent === "shell-error" ? errorText("backend_unreachable", "timeout") : null),
      1200,
    );
  }
  if (scenario === "update_available") {
    setTimeout(() => {
      const update: UpdateInfo = {
        version: "0.2.0",
        currentVersion: "0.1.0",
        notes: "Faster reconnects.",
        date: updateDate(new Date()),
      };
      emit("update-available", update);
    }, 400);
  }

  return {
    invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
      return run(command, args ?? {});
    },
    listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> {
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      // Wrap so the same handler function can be registered twice and
      // removed once, as with the application's listeners.
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return Promise.resolve(() => {
        handlers.get(event)?.delete(entry);
      });
    },
  };
}

function randomId(random: () => number): string {
  let out = "";
  for (let i = 0; i < 8; i++) out += Math.floor(random() * 36).toString(36);
  return out;
}
