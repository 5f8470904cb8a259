import type { TFunction } from "../i18n";
import type { InputDeviceKind, InputStatus } from "../ipc";

const LOOPBACK = "loopback:";
const APP = "app:";

/** What kind of source a capture id names. */
export function captureKind(id: string): InputDeviceKind {
  if (id.startsWith(LOOPBACK)) return "loopback";
  if (id.startsWith(APP)) return "application";
  return "input";
}

/** A capture id without its kind prefix: the device or application name. */
export function captureName(id: string): string {
  if (id.startsWith(LOOPBACK)) return id.slice(LOOPBACK.length);
  if (id.startsWith(APP)) return id.slice(APP.length);
  return id;
}

/** Why a loopback or application source is lost; null for a sound card, whose loss the panel reports. */
export function captureErrorText(t: TFunction, input: Pick<InputStatus, "device" | "errorCode">): string | null {
  const id = input.device ?? "";
  if (input.errorCode === "app_not_running") return t("capture.errors.app_not_running", { app: captureName(id) });
  switch (captureKind(id)) {
    case "loopback":
      return t("capture.lost.loopback", { device: captureName(id) });
    case "application":
      return t("capture.lost.application", { app: captureName(id) });
    case "input":
      return null;
  }
}
