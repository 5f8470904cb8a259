import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge } from "./mock";
import { defaultProfile } from "../servers/profile";
import { ipc, setBridgeForTesting } from "../ipc/client";
import type { CloudStatus, ConnectionTest, Levels, ServerProfile, Snapshot } from "../ipc/types";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function mock(search = "") {
  const bridge = createMockBridge({ search, random: () => 0.5 });
  const call = <T>(command: string, args?: Record<string, unknown>) => bridge.invoke(command, args) as Promise<T>;
  const snapshot = () => call<Snapshot>("get_snapshot");
  /** Runs a command while the fake clock advances, so delayed replies arrive. */
  const settle = async <T>(promise: Promise<T>, ms = 5000): Promise<T> => {
    const guarded = promise.then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    await vi.advanceTimersByTimeAsync(ms);
    const out = (await guarded) as { value?: T; error?: unknown };
    if ("error" in out) throw out.error;
    return out.value as T;
  };
  return { bridge, call, snapshot, settle };
}

const rejection = (code: string, detail: string | null = null) => JSON.stringify({ code, detail });

describe("scenarios", () => {
  it.each([
    ["", { mode: "kestrun", loggedIn: false, goOnAirBlocker: "not_logged_in", busy: false }],
    ["scenario=first_run", { mode: null, goOnAirBlocker: "not_logged_in" }],
    ["scenario=on_air", { goOnAirBlocker: "already_on_air", busy: true, sending: true }],
    [
      "scenario=on_air_not_sending",
      { goOnAirBlocker: "already_on_air", sending: false, notSendingReason: "source_password_unavailable" },
    ],
    ["scenario=on_air_no_streams", { sending: false, notSendingReason: "no_streams" }],
    ["scenario=stopped_locally", { goOnAirBlocker: null, localStop: true, busy: false }],
    ["scenario=transition_take", { goOnAirBlocker: "transition_in_progress", busy: true, sending: false }],
    ["scenario=transition_release", { goOnAirBlocker: "already_on_air", busy: true }],
    ["scenario=blocked_transition_in_progress", { goOnAirBlocker: "transition_in_progress", busy: true }],
    ["scenario=blocked_backend_unreachable", { goOnAirBlocker: "backend_unreachable" }],
    ["scenario=blocked_device_revoked", { goOnAirBlocker: "device_revoked" }],
    ["scenario=update_required", { goOnAirBlocker: "update_required" }],
    ["scenario=blocked_no_config", { goOnAirBlocker: "no_config" }],
    ["scenario=blocked_no_streams", { goOnAirBlocker: "no_streams", streams: [] }],
    ["scenario=blocked_broadcaster_not_enabled", { goOnAirBlocker: "broadcaster_not_enabled" }],
    ["scenario=standalone_empty", { mode: "standalone", goOnAirBlocker: "no_profiles", busy: false }],
    ["scenario=standalone_standby", { mode: "standalone", goOnAirBlocker: null, sending: false }],
    ["scenario=standalone_partial", { goOnAirBlocker: "already_on_air", busy: true, sending: true }],
    ["scenario=standalone_connecting", { busy: true, sending: false }],
    ["scenario=revoked", { goOnAirBlocker: "already_on_air", busy: true }],
    ["switching=plus&scenario=anything", { channelPending: "plus", goOnAirBlocker: "no_config" }],
    ["channel=nope&scenario=x", { channel: { slug: "nope", name: "" }, streams: [], goOnAirBlocker: "no_streams" }],
    ["scenario=x&channels=1", { channels: [{ slug: "main", name: "Ràdio Nord" }] }],
    ["loudness=on&scenario=x", { loudness: { enabled: true, targetLufs: -16, maxGainDb: 12 } }],
  ])("%s", async (search, expected) => {
    const { snapshot } = mock(search);
    expect(await snapshot()).toMatchObject(expected);
  });

  it("gives a known other channel its own streams and drops the programme title", async () => {
    const s = await mock("scenario=on_air&channel=plus").snapshot();
    expect(s.channel?.slug).toBe("plus");
    expect(s.streams.map((x) => x.mount)).toEqual(["/plus-hd", "/plus-sd"]);
    expect(s.sinks.every((k) => k.state === "connected")).toBe(true);
    expect(s.title.programme).toBeNull();
  });

  it("marks the outputs of an unsupported stream", async () => {
    const s = await mock("scenario=unsupported_streams").snapshot();
    const aac = s.sinks.filter((k) => k.streamId === 125);
    expect(aac).toHaveLength(2);
    expect(aac.every((k) => k.state === "unsupported" && k.bytesSent === 0)).toBe(true);
  });
});

describe("commands", () => {
  it("logs in from the default start and publishes the logged-in state 300 ms later", async () => {
    const { bridge, call, snapshot, settle } = mock();
    const seen: Snapshot[] = [];
    await bridge.listen("snapshot", (s) => seen.push(s as Snapshot));
    const login = call("login", { username: "ana", password: "secret", radio: null });
    await vi.advanceTimersByTimeAsync(500);
    expect(await login).toEqual({
      kind: "loggedIn",
      radio: { codename: "radio-nord", name: "Ràdio Nord" },
      deviceId: "5c0f3a7e",
    });
    expect(seen).toHaveLength(0);
    await settle(Promise.resolve(), 300);
    expect(seen).toHaveLength(1);
    expect(await snapshot()).toMatchObject({ loggedIn: true, radio: { codename: "radio-nord" }, goOnAirBlocker: null });
  });

  it.each([
    [{ username: "ana", password: "wrong", radio: null }, rejection("invalid_credentials")],
    [{ username: "ana", password: "offline", radio: null }, rejection("backend_unreachable", "dns error")],
    [{ username: "editor", password: "x", radio: null }, rejection("not_radio_admin")],
  ])("refuses a log-in %#", async (args, expected) => {
    const { call, settle } = mock();
    await expect(settle(call("login", args))).rejects.toBe(expected);
  });

  it("asks to choose a radio for the user multi, and in the choose_radio scenario", async () => {
    for (const [search, username] of [["", "multi"], ["scenario=choose_radio", "ana"]]) {
      const { call, settle } = mock(search);
      const out = await settle(call<{ kind: string; radios: unknown[] }>("login", { username, password: "x", radio: "" }));
      expect(out.kind).toBe("chooseRadio");
      expect(out.radios).toHaveLength(3);
    }
  });

  it("refuses to go on air with a forced blocker however often it is tried", async () => {
    const { call } = mock("scenario=blocked_no_config");
    for (let i = 0; i < 3; i++) await expect(call("go_on_air")).rejects.toBe(rejection("no_config", "mock"));
  });

  it("connects the stand-alone outputs 1,200 ms after going on air", async () => {
    const { call, snapshot } = mock("scenario=standalone_standby");
    await call("go_on_air");
    let s = await snapshot();
    expect(s.role).toBe("on_air");
    expect(s.sinks.map((k) => [k.profileId, k.state])).toEqual([
      ["p-ice", "connecting"],
      ["p-ice64", "connecting"],
      ["p-sc", "connecting"],
    ]);
    await vi.advanceTimersByTimeAsync(1200);
    s = await snapshot();
    expect(s.sinks.map((k) => k.state)).toEqual(["connected", "connected", "connected"]);
    expect(s).toMatchObject({ sending: true, busy: true, goOnAirBlocker: "already_on_air" });
    expect(s.sinks[2]).toMatchObject({ mount: "#1", listenUrl: "http://sc.radio-nord.example:8200/stream/1/" });
  });

  it("goes on air in Kestrun mode in steps", async () => {
    const { call, snapshot } = mock("scenario=standby");
    const going = call("go_on_air");
    await vi.advanceTimersByTimeAsync(400);
    await going;
    let s = await snapshot();
    expect(s).toMatchObject({ role: "standby", desiredRev: 8, appliedRev: 7 });
    expect(s.sinks.every((k) => k.state === "connecting")).toBe(true);
    await vi.advanceTimersByTimeAsync(900);
    expect(await snapshot()).toMatchObject({ role: "on_air", appliedRev: 8, sending: false, busy: true });
    await vi.advanceTimersByTimeAsync(2200);
    s = await snapshot();
    expect(s.sending).toBe(true);
  });

  it("fails every command but the exempt ones in the core_error scenario", async () => {
    const { call } = mock("scenario=core_error");
    const info = await call<{ coreError: string }>("get_app_info");
    expect(info.coreError).toBe(rejection("storage", "permission denied: config.json"));
    await expect(call("ui_log", { level: "error", message: "x" })).resolves.toBeNull();
    await expect(call("set_shell_labels", { labels: {} })).resolves.toBeNull();
    await expect(call("get_snapshot")).rejects.toBe(rejection("storage", "permission denied: config.json"));
    await expect(call("cloud_status")).rejects.toBe(rejection("storage", "permission denied: config.json"));
  });

  it.each([
    [-8, false],
    ["abc", false],
    [Number.NaN, false],
    [-24.5, false],
    [-24, true],
    [-9, true],
  ])("checks the loudness target %s", async (targetLufs, accepted) => {
    const { call, snapshot } = mock("scenario=x");
    const result = call("set_loudness", { enabled: true, targetLufs });
    if (accepted) {
      await expect(result).resolves.toBeNull();
      expect((await snapshot()).loudness).toEqual({ enabled: true, targetLufs, maxGainDb: 12 });
    } else {
      await expect(result).rejects.toBe(rejection("invalid_input", "loudness target must be between -24 and -9 LUFS"));
    }
  });

  it("answers every command of the client's table", async () => {
    // The commands and argument objects exactly as the page sends them.
    const sent: [string, Record<string, unknown> | undefined][] = [];
    setBridgeForTesting({
      invoke: async (command, args) => {
        sent.push([command, args]);
        return null;
      },
      listen: () => () => undefined,
    });
    try {
      const profile = { ...defaultProfile(), host: "ice.example.org", mount: "/live" };
      const ops = ipc as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
      const sample: Record<string, unknown[]> = {
        login: ["ana", "pw"],
        setGainDb: [1],
        setLoudness: [true, -16],
        setInputDevice: [null],
        setChannel: ["plus"],
        setManualTitle: ["x"],
        setNowplayingFile: [null],
        setAutostart: [true],
        setShellLabels: [{}],
        openReleasePage: ["https://x.example/"],
        setUsageStats: [true],
        log: ["info", "x"],
        setMode: ["kestrun"],
        saveProfile: [profile],
        deleteProfile: ["p-ice"],
        testConnection: [profile],
      };
      for (const [name, op] of Object.entries(ops)) await op(...(sample[name] ?? []));
    } finally {
      setBridgeForTesting(undefined);
    }
    expect(sent).toHaveLength(35);
    for (const [command, args] of sent) {
      const { call, settle } = mock("scenario=x");
      const outcome = await settle(call(command, args), 1000).then(
        () => null,
        (e: unknown) => e,
      );
      expect(String(outcome), command).not.toContain("unknown command");
    }
  });

  it("rejects an unknown command with its name", async () => {
    await expect(mock().call("launch_rocket")).rejects.toBe(rejection("other", "mock: unknown command launch_rocket"));
  });

  it("saves a new profile with a generated id and a derived name, and refuses a blank host", async () => {
    const { call, snapshot, settle } = mock("scenario=standalone_empty");
    const blank = { ...defaultProfile(), host: "  " };
    await expect(settle(call("save_profile", { profile: blank, password: null }))).rejects.toBe(
      rejection("invalid_input", "host: a server name or IP address"),
    );
    const draft = { ...defaultProfile(), host: "ice.example.org", mount: "/live" };
    const saved = await settle(call<ServerProfile>("save_profile", { profile: draft, password: "pw" }));
    expect(saved.id).toMatch(/^p-[0-9a-z]{8}$/);
    expect(saved.name).toBe("ice.example.org/live");
    const s = await snapshot();
    expect(s.profiles).toEqual([saved]);
    expect(s.goOnAirBlocker).toBeNull();
    expect(s.sinks).toHaveLength(1);
  });

  it("follows the title precedence", async () => {
    const { call, snapshot } = mock("scenario=x");
    await call("set_nowplaying_file", { path: "/tmp/np.txt" });
    expect((await snapshot()).title).toMatchObject({ source: "now_playing_file", nowplayingFile: "/tmp/np.txt" });
    await call("set_manual_title", { title: "Hello" });
    expect((await snapshot()).title).toMatchObject({ current: "Hello", source: "manual" });
    await call("set_manual_title", { title: "  " });
    await call("set_nowplaying_file", { path: null });
    expect((await snapshot()).title).toMatchObject({ current: "Morning Show", source: "programme", manual: null });
  });
});

describe("simulated connection test", () => {
  const icecast = (changes: Partial<ServerProfile>): ServerProfile => ({
    ...defaultProfile(),
    host: "ice.example.org",
    mount: "/live",
    ...changes,
  });
  it.each([
    [icecast({ host: "nowhere.example" }), "x", "dns", "resolve nowhere.example: Name or service not known"],
    [icecast({ port: 9 }), "x", "refused", "connect ice.example.org:9: Connection refused (os error 111)"],
    // Rules apply in order: "down" is refused before the port 8200 rule is looked at.
    [icecast({ host: "down.example", port: 8200 }), "x", "refused", "connect down.example:8200: Connection refused (os error 111)"],
    [icecast({ port: 8200 }), "x", "wrong_server_kind", "a Shoutcast server answers on port 8200"],
    [icecast({ port: 8000, tls: true }), "x", "tls_not_offered", "port 8000 answers without TLS"],
    [icecast({ port: 8443, tls: false }), "x", "tls_required", "port 8443 expects TLS"],
    [icecast({}), "wrong", "wrong_password", "wrong user name or password (HTTP 401 Authentication Required)"],
  ])("fails %#: %s", async (profile, password, errorCode, detail) => {
    const { call, settle } = mock();
    const result = await settle(call<ConnectionTest>("test_connection", { profile, password }));
    expect(result).toEqual({ ok: false, errorCode, detail, server: null, elapsedMs: 700 });
  });

  it("passes with the stored password when none is given, naming an Icecast server", async () => {
    const { call, settle } = mock();
    const p = icecast({ id: "p-ice", port: 8443, tls: true });
    expect(await settle(call<ConnectionTest>("test_connection", { profile: p, password: null }))).toEqual({
      ok: true,
      errorCode: null,
      detail: null,
      server: "Icecast 2.4.4",
      elapsedMs: 700,
    });
    const sc = { ...p, kind: "shoutcast2" as const, port: 8200 };
    expect((await settle(call<ConnectionTest>("test_connection", { profile: sc, password: null }))).server).toBeNull();
  });
});

describe("events", () => {
  it("emits the mockEvent once 1,200 ms after creation", async () => {
    const { bridge } = mock("mockEvent=request-stop");
    const seen: unknown[] = [];
    await bridge.listen("request-stop", (p) => seen.push(p));
    await vi.advanceTimersByTimeAsync(1199);
    expect(seen).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen).toEqual([null]);
  });

  it("keeps the meters silent while logged out or with a lost input", async () => {
    for (const search of ["", "scenario=input_lost", "scenario=standalone_on_air"]) {
      const { bridge } = mock(search);
      let last: Levels | undefined;
      await bridge.listen("levels", (l) => (last = l as Levels));
      await vi.advanceTimersByTimeAsync(4000);
      expect(last).toMatchObject({ rmsDb: [-120, -120], peakDb: [-120, -120], loudnessLufs: null }, );
    }
  });

  it("reports a loudness reading only after 3 s of signal", async () => {
    const { bridge } = mock("scenario=on_air");
    const readings: (number | null)[] = [];
    await bridge.listen("levels", (l) => readings.push((l as Levels).loudnessLufs));
    await vi.advanceTimersByTimeAsync(2950);
    expect(readings.every((r) => r === null)).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(typeof readings.at(-1)).toBe("number");
  });

  it("links the cloud 8 s after start with cloud=linking, unless cancelled", async () => {
    const linked = mock("cloud=linking");
    const events: CloudStatus[] = [];
    await linked.bridge.listen("cloud", (c) => events.push(c as CloudStatus));
    await vi.advanceTimersByTimeAsync(8000);
    expect(events.at(-1)).toMatchObject({ state: "linked", email: expect.any(String), userCode: null });

    const cancelled = mock("cloud=linking");
    expect(await cancelled.call<CloudStatus>("cloud_link_cancel")).toMatchObject({ state: "unlinked", lastError: null });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await cancelled.call<CloudStatus>("cloud_status")).toMatchObject({ state: "unlinked" });
  });

  it.each([
    ["cloud=denied", "link_denied"],
    ["cloud=expired", "link_expired"],
  ])("ends a link started with %s after 5 s", async (search, code) => {
    const { call, settle } = mock(search);
    expect(await settle(call<CloudStatus>("cloud_link_start"), 500)).toMatchObject({ state: "linking", userCode: "R3WT-H8NB" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(await call<CloudStatus>("cloud_status")).toMatchObject({ state: "unlinked", lastError: { code } });
  });

  it.each([
    ["cloud=managed", "not_standalone"],
    ["cloud=linked", "already_linked"],
    ["cloud=unavailable", "cloud_unavailable"],
  ])("refuses to start linking with %s", async (search, code) => {
    const { call, settle } = mock(search);
    await expect(settle(call("cloud_link_start"))).rejects.toBe(rejection(code));
  });
});

describe("parameters and behaviours the screens rely on", () => {
  it.each([
    ["", { available: true, consent: true }],
    ["usage=ask", { available: true, consent: null }],
  ])("reports the usage consent with %j", async (search, expected) => {
    const { call } = mock(search);
    expect(await call("usage_stats_status")).toStrictEqual(expected);
  });

  it("records the consent answer", async () => {
    const { call } = mock("usage=ask");
    await call("set_usage_stats", { consent: false });
    expect(await call("usage_stats_status")).toStrictEqual({ available: true, consent: false });
  });

  it.each([
    ["", true],
    ["tray=0", false],
  ])("reports the tray with %j", async (search, tray) => {
    const { call } = mock(search);
    expect(await call("get_app_info")).toMatchObject({ trayAvailable: tray, coreError: null });
  });

  it("offers a release notice only with release=", async () => {
    expect(await mock().call("get_release_notice")).toBeNull();
    const notice = await mock("release=0.5.0").call("get_release_notice");
    expect(notice).toMatchObject({ version: "0.5.0", url: { en: expect.stringMatching(/^https:\/\//) } });
  });

  it("sends update-available 400 ms after start in update_available, and only there", async () => {
    for (const [search, expected] of [
      ["scenario=update_available", 1],
      ["scenario=on_air", 0],
    ] as const) {
      const { bridge } = mock(search);
      const seen: unknown[] = [];
      await bridge.listen("update-available", (u) => seen.push(u));
      await vi.advanceTimersByTimeAsync(399);
      expect(seen).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(2000);
      expect(seen).toHaveLength(expected);
      if (expected) expect(seen[0]).toMatchObject({ version: "0.2.0", currentVersion: "0.1.0" });
    }
  });

  it.each([
    ["set_mode", { mode: "standalone" }, "on_air"],
    ["set_channel", { slug: "plus" }, "channel_change_on_air"],
  ])("refuses %s while busy", async (command, args, code) => {
    const { call, settle, snapshot } = mock("scenario=on_air");
    const before = await snapshot();
    await expect(settle(call(command, args))).rejects.toBe(rejection(code));
    expect(await snapshot()).toStrictEqual(before);
  });

  it("forgets a deleted profile's password", async () => {
    const { call, settle, snapshot } = mock("scenario=standalone_standby");
    const profile = (await snapshot()).profiles.find((p) => p.id === "p-ice")!;
    await settle(call("save_profile", { profile, password: "wrong" }));
    const refused = await settle(call<ConnectionTest>("test_connection", { profile, password: null }));
    expect(refused).toMatchObject({ ok: false, errorCode: "wrong_password" });
    await call("delete_profile", { id: "p-ice" });
    await settle(call("save_profile", { profile, password: null }));
    const accepted = await settle(call<ConnectionTest>("test_connection", { profile, password: null }));
    expect(accepted).toMatchObject({ ok: true, errorCode: null });
  });

  it("publishes the logged-out state 200 ms after a log-out", async () => {
    const { bridge, call, snapshot } = mock("scenario=stopped_locally");
    const seen: Snapshot[] = [];
    await bridge.listen("snapshot", (s) => seen.push(s as Snapshot));
    await call("logout");
    await vi.advanceTimersByTimeAsync(199);
    expect(seen).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toHaveLength(1);
    expect(await snapshot()).toMatchObject({ loggedIn: false, radio: null, sinks: [], goOnAirBlocker: "not_logged_in" });
  });
});
