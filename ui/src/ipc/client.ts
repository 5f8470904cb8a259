// The page's single way to the application: a bridge to the window shell's IPC
// (or, in a plain browser, to the browser mock), one operation per command,
// one subscription per event, and one error record for every failure.
import { APP_SCHEME, IPC_OBJECT } from "../shell/contract";
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  IpcBridge,
  UnlistenFn,
  CloudStatus,
  EventPayloads,
  IpcError,
  Levels,
  Mode,
  ReleaseNotice,
  ServerProfile,
  ShellLabels,
  Snapshot,
  UpdateInfo,
} from "./types";

export type { IpcError } from "./types";

export type { IpcBridge, UnlistenFn } from "./types";

interface WindowLike {
  location?: { protocol?: string };
}

/**
 * Whether the page should run on the browser mock. Only a page outside the
 * application may: inside it (served from the application's own scheme) a
 * missing IPC object is a fault to report, never a reason to simulate, or a
 * late or lost injection would show "on air" while nothing streams.
 */
export function detectMock(win: unknown): boolean {
  if (win === undefined || win === null) return true;
  if ((win as Record<string, unknown>)[IPC_OBJECT] != null) return false;
  const protocol = (win as WindowLike).location?.protocol ?? "";
  return protocol.toLowerCase() !== `${APP_SCHEME}:`;
}

/** True when the page runs on the browser mock; decided once at load. */
export const usesMock: boolean = detectMock(typeof window === "undefined" ? undefined : window);

/** Builds the bridge over the shell's two page-side modules, loaded on demand. */
async function shellBridge(): Promise<IpcBridge> {
  const [core, event] = await Promise.all([import("../shell/core"), import("../shell/event")]);
  return {
    invoke: (command, args) => core.invoke(command, args),
    listen: (name, handler) => event.listen(name, (envelope) => handler(envelope.payload)),
  };
}

async function mockBridge(): Promise<IpcBridge> {
  const mock = await import("../mock/mock");
  return mock.createMockBridge();
}

/** Creates a bridge of the given kind; `getBridge` holds the page's one instance. */
export function createBridge(mock: boolean): Promise<IpcBridge> {
  return mock ? mockBridge() : shellBridge();
}

let bridge: Promise<IpcBridge> | undefined;

/** The page's one bridge, created on the first command or subscription. */
export function getBridge(): Promise<IpcBridge> {
  bridge ??= createBridge(usesMock);
  return bridge;
}

/** Replaces the page's bridge; only tests call this. */
export function setBridgeForTesting(next: IpcBridge | Promise<IpcBridge> | undefined): void {
  bridge = next === undefined ? undefined : Promise.resolve(next);
}

function failureText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    if (typeof json === "string") return json;
  } catch {
    // Circular or otherwise unserialisable: fall back to its display form.
  }
  return String(value);
}

/** Normalises any failure into an `IpcError`; never throws. */
export function toIpcError(value: unknown): IpcError {
  const text = failureText(value);
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
      const { code, detail } = parsed as { code?: unknown; detail?: unknown };
      if (typeof code === "string") {
        return { code, detail: typeof detail === "string" ? detail : null };
      }
    }
  } catch {
    // Not JSON: the whole text is the detail.
  }
  return { code: "other", detail: text };
}

/** Runs one command; a rejection is rethrown as its `IpcError`. */
export async function invokeCommand<K extends CommandName>(
  command: K,
  ...args: CommandArgs<K> extends undefined ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  const b = await getBridge();
  try {
    return (await (args.length === 0 ? b.invoke(command) : b.invoke(command, args[0]))) as CommandResult<K>;
  } catch (e) {
    throw toIpcError(e);
  }
}

/** Subscribes to an event; resolves to the function that ends the subscription. */
export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = await getBridge();
  return await b.listen(event, handler as (payload: unknown) => void);
}

/** One client operation per application command. */
export const ipc = {
  getSnapshot: () => invokeCommand("get_snapshot"),
  login: (username: string, password: string, radio?: string | null) =>
    invokeCommand("login", { username, password, radio: radio ?? null }),
  logout: () => invokeCommand("logout"),
  goOnAir: () => invokeCommand("go_on_air"),
  localStop: () => invokeCommand("local_stop"),
  setGainDb: (gainDb: number) => invokeCommand("set_gain_db", { gainDb }),
  setLoudness: (enabled: boolean, targetLufs: number) =>
    invokeCommand("set_loudness", { enabled, targetLufs }),
  setInputDevice: (device: string | null) => invokeCommand("set_input_device", { device }),
  setChannel: (slug: string) => invokeCommand("set_channel", { slug }),
  listInputDevices: (refresh?: boolean) =>
    invokeCommand("list_input_devices", { refresh: refresh ?? false }),
  setManualTitle: (title: string | null) => invokeCommand("set_manual_title", { title }),
  setNowplayingFile: (path: string | null) => invokeCommand("set_nowplaying_file", { path }),
  pickNowplayingFile: () => invokeCommand("pick_nowplaying_file"),
  getAutostart: () => invokeCommand("get_autostart"),
  setAutostart: (enabled: boolean) => invokeCommand("set_autostart", { enabled }),
  getAppInfo: () => invokeCommand("get_app_info"),
  setShellLabels: (labels: ShellLabels) => invokeCommand("set_shell_labels", { labels }),
  quitApp: () => invokeCommand("quit_app"),
  checkUpdate: () => invokeCommand("check_update"),
  installUpdate: () => invokeCommand("install_update"),
  getReleaseNotice: () => invokeCommand("get_release_notice"),
  checkRelease: () => invokeCommand("check_release"),
  openReleasePage: (url: string) => invokeCommand("open_release_page", { url }),
  usageStatsStatus: () => invokeCommand("usage_stats_status"),
  setUsageStats: (consent: boolean) => invokeCommand("set_usage_stats", { consent }),
  /** Writes a line to the application's log; a line that cannot be delivered is dropped. */
  log: async (level: string, message: string): Promise<void> => {
    try {
      await invokeCommand("ui_log", { level, message });
    } catch {
      // Logging must never become a failure of its own.
    }
  },
  cloudStatus: () => invokeCommand("cloud_status"),
  cloudLinkStart: () => invokeCommand("cloud_link_start"),
  cloudLinkCancel: () => invokeCommand("cloud_link_cancel"),
  cloudUnlink: () => invokeCommand("cloud_unlink"),
  setMode: (mode: Mode) => invokeCommand("set_mode", { mode }),
  listProfiles: () => invokeCommand("list_profiles"),
  saveProfile: (profile: ServerProfile, password?: string | null) =>
    invokeCommand("save_profile", { profile, password: password ?? null }),
  deleteProfile: (id: string) => invokeCommand("delete_profile", { id }),
  testConnection: (profile: ServerProfile, password?: string | null) =>
    invokeCommand("test_connection", { profile, password: password ?? null }),
};

/** One subscription per event the application sends; each resolves to its unlisten function. */
export const ipcEvents = {
  snapshot: (handler: (snapshot: Snapshot) => void) =>
    listenEvent<EventPayloads["snapshot"]>("snapshot", handler),
  levels: (handler: (levels: Levels) => void) => listenEvent<EventPayloads["levels"]>("levels", handler),
  updateAvailable: (handler: (update: UpdateInfo) => void) =>
    listenEvent<EventPayloads["update-available"]>("update-available", handler),
  releaseAvailable: (handler: (notice: ReleaseNotice) => void) =>
    listenEvent<EventPayloads["release-available"]>("release-available", handler),
  requestStop: (handler: () => void) => listenEvent<unknown>("request-stop", () => handler()),
  shellError: (handler: (error: IpcError) => void) =>
    listenEvent<unknown>("shell-error", (payload) => handler(toIpcError(payload))),
  cloud: (handler: (status: CloudStatus) => void) => listenEvent<EventPayloads["cloud"]>("cloud", handler),
};

/**
 * Turns the promise of an unlisten function into a synchronous clean-up, so a
 * subscription still being registered when its component unmounts ends as
 * soon as the registration completes.
 */
export function deferUnlisten(pending: Promise<UnlistenFn>): () => void {
  let unlistenFn: UnlistenFn | undefined;
  let cleanedUp = false;
  pending.then(
    (fn) => {
      if (cleanedUp) fn();
      else unlistenFn = fn;
    },
    () => undefined,
  );
  return () => {
    cleanedUp = true;
    const fn = unlistenFn;
    unlistenFn = undefined;
    fn?.();
  };
}
