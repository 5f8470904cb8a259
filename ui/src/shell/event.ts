// Page-side half of the shell's event channel: subscriptions to the events
// the application pushes to the window.
import { IPC_MISSING, shellIpc, type ShellEventEnvelope } from "./contract";

export type UnlistenFn = () => void;
export type EventCallback<T> = (envelope: ShellEventEnvelope<T>) => void;

/** Stops one subscription made by `listen`; unknown ids are ignored by the shell. */
export async function unlisten(event: string, id: number): Promise<void> {
  const ipc = shellIpc();
  if (!ipc) throw IPC_MISSING;
  await ipc.unlisten(event, id);
}

/**
 * Subscribes to an event. Resolves to a function that ends the subscription;
 * calling it more than once has no further effect.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
): Promise<UnlistenFn> {
  const ipc = shellIpc();
  if (!ipc) throw IPC_MISSING;
  const id = await ipc.listen(event, handler as EventCallback<unknown>);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    // An unlisten that fails (page going away, shell already torn down) has
    // nothing left to clean up on our side.
    void unlisten(event, id).catch(() => undefined);
  };
}
