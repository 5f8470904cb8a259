import { useEffect, useState } from "react";
import { textKey, type TFunction } from "../i18n";
import { deferUnlisten, ipc, ipcEvents, type CloudStatus } from "../ipc";

/** The text of a cloud link failure: its own text, else the general one, else "Something went wrong". */
export function cloudErrorText(t: TFunction, error: { code: string; detail?: string | null }): string {
  const detail = error.detail ?? "";
  const key = textKey("cloud.errors", error.code) ?? textKey("errors", error.code);
  if (key) return t(key, { detail });
  return t("cloud.errors.other", { detail: detail !== "" ? detail : error.code });
}

/** The cloud link's status: the first reply, unless an event beat it; then every event. */
export function useCloudStatus(): CloudStatus | null {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  useEffect(() => {
    let live = true;
    let evented = false;
    const stop = deferUnlisten(
      ipcEvents.cloud((s) => {
        if (!live) return;
        evented = true;
        setStatus(s);
      }),
    );
    ipc.cloudStatus().then(
      (s) => {
        if (live && !evented) setStatus(s);
      },
      () => undefined,
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return status;
}
