// Page-side half of the shell's command channel. Loaded on the first command
// inside the application only; the shell's object is looked up per call so an
// object injected after this module loaded is still found.
import { IPC_MISSING, shellIpc } from "./contract";

/**
 * Runs one application command. Resolves to the reply; rejects with the
 * application's JSON error text, or the shell's plain text for an unknown
 * command or bad arguments.
 */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(IPC_MISSING);
  try {
    return Promise.resolve(ipc.invoke(command, args ?? {})) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}
