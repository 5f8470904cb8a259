import { ipc } from "../ipc";

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * Sends the page's uncaught errors and unhandled rejections to the
 * application's log, where a support request can find them; the page goes on.
 * Returns the function that removes both handlers.
 */
export function installErrorReporting(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    void ipc.log("error", `window error: ${event.message} at ${event.filename}:${event.lineno}`);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    void ipc.log("error", `unhandled rejection: ${reasonText(event.reason)}`);
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
