// Records exchanged with the application over IPC: replies of the commands
// and payloads of the events. Keys are the camelCase JSON keys the
// application writes; absent values arrive as null, never as a missing key.

/** Every code a `CoreError` can carry, in declaration order. */
export const CORE_ERROR_CODES = [
  "not_logged_in",
  "invalid_credentials",
  "not_radio_admin",
  "radio_required",
  "transition_in_progress",
  "broadcaster_not_enabled",
  "source_password_unavailable",
  "device_revoked",
  "update_required",
  "no_config",
  "no_streams",
  "already_on_air",
  "on_air",
  "maintenance",
  "no_profiles",
  "channel_not_found",
  "channel_change_on_air",
  "invalid_input",
  "backend_unreachable",
  "backend",
  "audio",
  "storage",
  "other",
] as const;
export type CoreErrorCode = (typeof CORE_ERROR_CODES)[number];

/** The core error variants that carry a detail text. */
export const CORE_ERROR_CODES_WITH_DETAIL = [
  "invalid_input",
  "backend_unreachable",
  "backend",
  "audio",
  "storage",
  "other",
] as const satisfies readonly CoreErrorCode[];

/** Codes the application itself (not the core) reports at the IPC boundary. */
export const SHELL_ERROR_CODES = [
  "core_unavailable",
  "autostart_failed",
  "usage_stats_failed",
  "open_failed",
  "update_check_failed",
  "update_while_on_air",
  "update_while_transition",
  "update_in_progress",
  "update_not_found",
  "update_download_failed",
  "update_install_failed",
] as const;
export type ShellErrorCode = (typeof SHELL_ERROR_CODES)[number];

/** Codes of a `CloudError`. */
export const CLOUD_ERROR_CODES = [
  "not_standalone",
  "already_linked",
  "link_expired",
  "link_denied",
  "cloud_unavailable",
  "rate_limited",
  "unlink_offline",
  "backend_unreachable",
  "backend",
  "storage",
  "stopped",
] as const;
export type CloudErrorCode = (typeof CLOUD_ERROR_CODES)[number];

/** Reasons that keep the station from going on air now. */
export const BLOCKER_CODES = [
  "not_logged_in",
  "update_required",
  "backend_unreachable",
  "transition_in_progress",
  "device_revoked",
  "broadcaster_not_enabled",
  "source_password_unavailable",
  "no_config",
  "no_streams",
  "already_on_air",
  "maintenance",
  "no_profiles",
] as const;
export type Blocker = (typeof BLOCKER_CODES)[number];

/** Blockers that may explain an on-air device that sends nothing. */
export const NOT_SENDING_REASONS = [
  "broadcaster_not_enabled",
  "source_password_unavailable",
  "no_streams",
] as const satisfies readonly Blocker[];

export const SINK_STATES = [
  "connected",
  "connecting",
  "auth_failed",
  "mount_busy",
  "unreachable",
  "error",
  "idle",
  "unsupported",
] as const;
export type SinkState = (typeof SINK_STATES)[number];

/** Codes of the connection-error classification (a sink's `errorCode`). */
export const SINK_ERROR_CODES = [
  "auth_failed",
  "wrong_password",
  "mount_busy",
  "not_found",
  "forbidden",
  "refused",
  "dns",
  "timeout",
  "tls",
  "tls_required",
  "tls_not_offered",
  "wrong_server_kind",
  "server_full",
  "protocol",
  "http_error",
  "connection_lost",
  "latency_budget",
  "unreachable",
  "unsupported_format",
  "unsupported_by_backend",
  "unsupported_bitrate",
  "stopped",
] as const;
export type SinkErrorCode = (typeof SINK_ERROR_CODES)[number];

/** Codes a connection test can report: the sink codes plus "mount_invalid". */
export const DIAGNOSIS_CODES = [...SINK_ERROR_CODES, "mount_invalid"] as const;
export type DiagnosisCode = (typeof DIAGNOSIS_CODES)[number];

export const INPUT_ERROR_CODES = [
  "app_not_running",
  "capture_permission_denied",
  "device_unavailable",
] as const;
export type InputErrorCode = (typeof INPUT_ERROR_CODES)[number];

export const WARNING_CODES = ["secrets_file", "keychain_locked", "config_trimmed"] as const;
export type WarningCode = (typeof WARNING_CODES)[number];

export const SERVER_KINDS = ["icecast", "shoutcast1", "shoutcast2"] as const;
export type ServerKind = (typeof SERVER_KINDS)[number];

export const MODES = ["kestrun", "standalone"] as const;
export type Mode = (typeof MODES)[number];

export type Role = "on_air" | "standby";

/** An error reported by the core: `detail` only for the text variants. */
export interface CoreError {
  code: string;
  detail?: string | null;
}

export interface RadioRef {
  codename: string;
  name: string;
}

export interface ChannelRef {
  slug: string;
  name: string;
}

export interface BackendStatus {
  url: string;
  reachable: boolean;
  lastOk: string | null;
  unreachableSince: string | null;
  lastError: CoreError | null;
  revoked: boolean;
}

export type TransitionState =
  | "requested"
  | "released"
  | "completed"
  | "failed"
  | "cancelled"
  | "unknown";

export interface TransitionStatus {
  id: string;
  state: TransitionState;
  yourPart: "release" | "take" | "other" | null;
}

export type InputState = "ok" | "lost" | "opening" | "none";

export interface InputStatus {
  device: string | null;
  state: InputState;
  error: string | null;
  errorCode?: string | null;
}

export interface SinkStatus {
  streamId: number;
  streamName: string;
  mount: string;
  bitrate: number;
  target: string;
  state: SinkState;
  errorCode: string | null;
  error: string | null;
  since: string | null;
  bytesSent: number;
  reconnects: number;
  profileId?: string | null;
  listenUrl?: string | null;
}

export interface StreamInfo {
  id: number;
  name: string;
  mount: string;
  bitrate: number;
  format: string;
  supported: boolean;
}

export interface TargetInfo {
  name: string;
  host: string;
  port: number;
  tls: boolean;
}

export type TitleSource = "manual" | "now_playing_file" | "programme" | "none";

export interface TitleStatus {
  current: string | null;
  source: TitleSource;
  manual: string | null;
  nowplayingFile: string | null;
  programme: string | null;
}

export interface LoudnessStatus {
  enabled: boolean;
  targetLufs: number;
  maxGainDb: number;
}

export interface Warning {
  code: string;
  detail: string;
}

export interface ServerProfile {
  id: string;
  name: string;
  enabled: boolean;
  kind: ServerKind;
  host: string;
  port: number;
  tls: boolean;
  mount: string;
  username: string;
  streamId: number | null;
  format: string;
  bitrate: number;
  public: boolean;
  stationName: string;
  description: string;
  genre: string;
  url: string;
  listenUrl: string | null;
}

/** The core's whole observable state. */
export interface Snapshot {
  appVersion: string;
  loggedIn: boolean;
  radio: RadioRef | null;
  deviceId: string | null;
  deviceName: string;
  backend: BackendStatus;
  role: Role;
  localStop: boolean;
  desiredRev: number;
  appliedRev: number;
  gainDb: number;
  transition: TransitionStatus | null;
  input: InputStatus;
  sinks: SinkStatus[];
  streams: StreamInfo[];
  targets: TargetInfo[];
  title: TitleStatus;
  configVersion: string | null;
  updateRequired: boolean;
  lastError: CoreError | null;
  goOnAirBlocker: Blocker | null;
  busy: boolean;
  /** Not read by the page; the browser mock leaves it out. */
  pinnedInput?: string | null;
  warnings: Warning[];
  /** Not read by the page; the browser mock leaves it out. */
  devInputs?: boolean;
  loudness: LoudnessStatus;
  mode: Mode | null;
  profiles: ServerProfile[];
  sending: boolean;
  notSendingReason: Blocker | null;
  channel: ChannelRef | null;
  channels: ChannelRef[];
  channelPending: string | null;
}

export interface Levels {
  /** Left and right, dB; -120 when silent. */
  rmsDb: [number, number];
  peakDb: [number, number];
  gainReductionDb: number;
  loudnessLufs: number | null;
  agcGainDb: number;
}

export type LoginOutcome =
  | { kind: "loggedIn"; radio: RadioRef; deviceId: string }
  | { kind: "chooseRadio"; radios: RadioRef[] };

export type InputDeviceKind = "input" | "loopback" | "application";

export interface InputDeviceInfo {
  name: string;
  isDefault: boolean;
  sampleRate: number | null;
  channels: number | null;
  kind: InputDeviceKind;
}

export interface ConnectionTest {
  ok: boolean;
  errorCode: string | null;
  detail: string | null;
  server: string | null;
  elapsedMs: number;
}

export interface AppInfo {
  version: string;
  gitSha: string;
  os: string;
  dataDir: string;
  logDir: string;
  deviceName: string;
  backendUrl: string;
  trayAvailable: boolean;
  crashReports: boolean;
  /** The JSON error text of a failed core start; null otherwise. */
  coreError: string | null;
}

/** The 17 texts the application draws itself (tray, quit dialog, file picker). */
export interface ShellLabels {
  show: string;
  goOnAir: string;
  stop: string;
  quit: string;
  tooltipOnAir: string;
  tooltipStandby: string;
  tooltipStopped: string;
  tooltipLoggedOut: string;
  tooltipConnecting: string;
  tooltipBlocked: string;
  quitConfirmTitle: string;
  quitConfirmBody: string;
  quitConfirmOk: string;
  cancel: string;
  pickFileTitle: string;
  textFiles: string;
  allFiles: string;
}

export const SHELL_LABEL_KEYS = [
  "show",
  "goOnAir",
  "stop",
  "quit",
  "tooltipOnAir",
  "tooltipStandby",
  "tooltipStopped",
  "tooltipLoggedOut",
  "tooltipConnecting",
  "tooltipBlocked",
  "quitConfirmTitle",
  "quitConfirmBody",
  "quitConfirmOk",
  "cancel",
  "pickFileTitle",
  "textFiles",
  "allFiles",
] as const satisfies readonly (keyof ShellLabels)[];

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

export interface ReleaseNotice {
  version: string;
  currentVersion: string;
  /** Language code to download-page URL. */
  url: Record<string, string>;
}

export interface UsageStatus {
  available: boolean;
  consent: boolean | null;
}

export type CloudState = "unlinked" | "linking" | "linked" | "revoked";

export interface CloudError {
  code: CloudErrorCode | string;
  detail?: string | null;
}

export interface CloudStatus {
  state: CloudState;
  userCode: string | null;
  verificationUrl: string | null;
  verificationUrlComplete: string | null;
  expiresAt: string | null;
  email: string | null;
  lastOk: string | null;
  lastError: CloudError | null;
  mode: Mode | null;
}

/** Payload type of each event the application sends to the page. */
export interface EventPayloads {
  snapshot: Snapshot;
  levels: Levels;
  "shell-error": string;
  "release-available": ReleaseNotice;
  "request-stop": null;
  cloud: CloudStatus;
  "update-available": UpdateInfo;
}
export type EventName = keyof EventPayloads;

/**
 * Every failure a screen sees: the application's error code (or "other" when
 * the failure was not the application's error JSON) and its detail text.
 */
export interface IpcError {
  code: string;
  detail: string | null;
}

export type UnlistenFn = () => void;

/** The page's connection to the application: the shell's IPC or the browser mock. */
export interface IpcBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The handler receives the event's payload, not the shell's envelope. */
  listen(event: string, handler: (payload: unknown) => void): UnlistenFn | Promise<UnlistenFn>;
}

/**
 * Every application command the page may call: its arguments (undefined when
 * it takes none) and its reply. Types both the client and the browser mock.
 */
export interface CommandMap {
  get_snapshot: { args: undefined; result: Snapshot };
  login: { args: { username: string; password: string; radio: string | null }; result: LoginOutcome };
  logout: { args: undefined; result: null };
  go_on_air: { args: undefined; result: null };
  local_stop: { args: undefined; result: null };
  set_gain_db: { args: { gainDb: number }; result: null };
  set_loudness: { args: { enabled: boolean; targetLufs: number }; result: null };
  set_input_device: { args: { device: string | null }; result: null };
  set_channel: { args: { slug: string }; result: null };
  list_input_devices: { args: { refresh: boolean }; result: InputDeviceInfo[] };
  set_manual_title: { args: { title: string | null }; result: null };
  set_nowplaying_file: { args: { path: string | null }; result: null };
  pick_nowplaying_file: { args: undefined; result: string | null };
  get_autostart: { args: undefined; result: boolean };
  set_autostart: { args: { enabled: boolean }; result: null };
  get_app_info: { args: undefined; result: AppInfo };
  set_shell_labels: { args: { labels: ShellLabels }; result: null };
  quit_app: { args: undefined; result: null };
  check_update: { args: undefined; result: UpdateInfo | null };
  install_update: { args: undefined; result: null };
  get_release_notice: { args: undefined; result: ReleaseNotice | null };
  check_release: { args: undefined; result: ReleaseNotice | null };
  open_release_page: { args: { url: string }; result: null };
  usage_stats_status: { args: undefined; result: UsageStatus };
  set_usage_stats: { args: { consent: boolean }; result: null };
  ui_log: { args: { level: string; message: string }; result: null };
  cloud_status: { args: undefined; result: CloudStatus };
  cloud_link_start: { args: undefined; result: CloudStatus };
  cloud_link_cancel: { args: undefined; result: CloudStatus };
  cloud_unlink: { args: undefined; result: CloudStatus };
  set_mode: { args: { mode: Mode }; result: null };
  list_profiles: { args: undefined; result: ServerProfile[] };
  save_profile: { args: { profile: ServerProfile; password: string | null }; result: ServerProfile };
  delete_profile: { args: { id: string }; result: null };
  test_connection: { args: { profile: ServerProfile; password: string | null }; result: ConnectionTest };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

/** A handler for every command, as the browser mock provides them. */
export type MockCommands = {
  [K in CommandName]: (args: CommandArgs<K> & Record<string, unknown>) => Promise<CommandResult<K>>;
};
