import type { ShellLabels } from "../ipc/types";
import type { TFunction } from "./texts";

/** The texts the application draws itself (tray, quit confirmation, file dialog), in the page's language. */
export function shellLabels(t: TFunction): ShellLabels {
  return {
    show: t("tray.show"),
    goOnAir: t("actions.goOnAir"),
    stop: t("actions.stop"),
    quit: t("tray.quit"),
    tooltipOnAir: t("status.onAir"),
    tooltipStandby: t("status.standby"),
    tooltipStopped: t("status.stoppedLocally"),
    tooltipLoggedOut: t("status.loggedOut"),
    tooltipConnecting: t("standalone.status.connecting"),
    tooltipBlocked: t("status.cannotBroadcast"),
    quitConfirmTitle: t("tray.quitConfirmTitle"),
    quitConfirmBody: t("tray.quitConfirmBody"),
    quitConfirmOk: t("tray.quitConfirmOk"),
    cancel: t("common.cancel"),
    pickFileTitle: t("tray.pickFileTitle"),
    textFiles: t("tray.textFiles"),
    allFiles: t("tray.allFiles"),
  };
}
