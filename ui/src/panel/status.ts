import { blockerText, type TFunction } from "../i18n";
import type { Snapshot } from "../ipc";

export type PanelStatus = "on_air" | "blocked" | "connecting" | "stopped" | "standby";

type StatusInputs = Pick<Snapshot, "role" | "sending" | "notSendingReason" | "localStop">;

/** What the station is doing, as the panel tells it at a glance. */
export function panelStatus(s: StatusInputs): PanelStatus {
  if (s.role === "on_air") {
    if (s.sending) return "on_air";
    return s.notSendingReason ? "blocked" : "connecting";
  }
  return s.localStop ? "stopped" : "standby";
}

/** The status line of each state; stand-alone standby says "Off air". */
export function statusText(t: TFunction, status: PanelStatus, standAlone: boolean): string {
  switch (status) {
    case "on_air":
      return t("status.onAir");
    case "connecting":
      return t("standalone.status.connecting");
    case "blocked":
      return t("status.cannotBroadcast");
    case "stopped":
      return t("status.stoppedLocally");
    case "standby":
      return standAlone ? t("standalone.status.offAir") : t("status.standby");
  }
}

type HintInputs = Pick<Snapshot, "mode" | "sinks" | "radio" | "notSendingReason"> & StatusInputs;

/** The sentence under the status line that says why, or what comes next. */
export function statusHint(t: TFunction, s: HintInputs): string {
  const status = panelStatus(s);
  const standAlone = s.mode === "standalone";
  const live = s.sinks.filter((x) => x.state !== "unsupported");
  const connected = live.filter((x) => x.state === "connected");
  if (status === "on_air" && standAlone) {
    if (live.length === 1) return t("standalone.status.onAirOneHint", { name: connected[0]?.target ?? "" });
    if (connected.length === live.length) return t("standalone.status.onAirAllHint", { total: live.length });
    return t("standalone.status.onAirSomeHint", { connected: connected.length, total: live.length });
  }
  if (status === "on_air") return t("status.onAirHint", { radio: s.radio?.name ?? "" });
  if (s.notSendingReason) return `${t("status.blockedHint")} ${blockerText(t, s.notSendingReason)}`;
  if (status === "connecting") {
    if (live.length > 0) return t("standalone.status.connectingHint");
    return standAlone ? t("standalone.status.noSinksStandalone") : t("standalone.status.noSinksKestrun");
  }
  if (status === "stopped") return t("status.stoppedHint");
  return standAlone ? t("standalone.status.offAirHint") : t("status.standbyHint");
}

type BlockerInputs = Pick<Snapshot, "goOnAirBlocker" | "warnings">;

/**
 * The sentence under the go-on-air button, or null when nothing blocks it.
 * While the keychain is locked the log-in is kept, so the core's "not logged
 * in" there asks for the keychain to be unlocked, never for a new log-in.
 */
export function goOnAirBlockerText(t: TFunction, s: BlockerInputs): string | null {
  if (s.goOnAirBlocker === null) return null;
  if (s.goOnAirBlocker === "not_logged_in" && s.warnings.some((w) => w.code === "keychain_locked")) {
    return t("blocker.keychainLocked");
  }
  return blockerText(t, s.goOnAirBlocker);
}
