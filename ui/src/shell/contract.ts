// The names the page and the window shell must agree on. They live in
// contract.json so that the shell's build can read the same file instead of
// repeating the values (see ui/SHELL_CONTRACT.md).
import contract from "./contract.json";

/** URI scheme under which the shell serves the embedded page ("kestrun://localhost/"). */
export const APP_SCHEME: string = contract.scheme;
/** Host part of the page's address under the application's scheme. */
export const APP_HOST: string = contract.host;
/** Name of the global object the shell injects at document start. */
export const IPC_OBJECT: string = contract.ipcObject;

/** An event as the shell delivers it to a listener. */
export interface ShellEventEnvelope<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** The object the window shell injects as `window[IPC_OBJECT]`. */
export interface ShellIpc {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: ShellEventEnvelope) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void> | void;
}

/** The injected IPC object, when the shell has put one on the window. */
export function shellIpc(win: unknown = globalThis.window): ShellIpc | undefined {
  if (win === undefined || win === null) return undefined;
  const candidate = (win as Record<string, unknown>)[IPC_OBJECT];
  if (candidate === null || typeof candidate !== "object") return undefined;
  const ipc = candidate as Partial<ShellIpc>;
  return typeof ipc.invoke === "function" && typeof ipc.listen === "function"
    ? (ipc as ShellIpc)
    : undefined;
}

/** Text the page-side modules reject with when the shell never injected its object. */
export const IPC_MISSING = "window shell IPC missing";

/** The shell's HTTP way into its IPC, admitted by the page's connect-src. */
export const IPC_ORIGIN: string = contract.ipcOrigin;
