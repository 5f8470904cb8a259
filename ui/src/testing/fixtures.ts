// Test-only helpers shared by the component tests: a plain snapshot to vary,
// and a bridge that answers from a table and lets the test fire events.
import { setBridgeForTesting } from "../ipc/client";
import type { IpcBridge, Snapshot } from "../ipc/types";

export function snapshotFixture(changes: Partial<Snapshot> = {}): Snapshot {
  return {
    appVersion: "0.4.0",
    loggedIn: true,
    radio: { codename: "nord", name: "Radio Nord" },
    deviceId: "d1",
    deviceName: "studio-pc",
    backend: { url: "https://b.example", reachable: true, lastOk: null, unreachableSince: null, lastError: null, revoked: false },
    role: "standby",
    localStop: false,
    desiredRev: 1,
    appliedRev: 1,
    gainDb: 0,
    transition: null,
    input: { device: "Mic", state: "ok", error: null, errorCode: null },
    sinks: [],
    streams: [],
    targets: [],
    title: { current: null, source: "none", manual: null, nowplayingFile: null, programme: null },
    configVersion: null,
    updateRequired: false,
    lastError: null,
    goOnAirBlocker: null,
    busy: false,
    warnings: [],
    loudness: { enabled: false, targetLufs: -16, maxGainDb: 12 },
    mode: "kestrun",
    profiles: [],
    sending: false,
    notSendingReason: null,
    channel: null,
    channels: [],
    channelPending: null,
    ...changes,
  };
}

export type Handler = (args: Record<string, unknown>) => unknown;

/**
 * Installs a bridge whose commands answer from `handlers` (a missing one
 * rejects like an unknown command); records every call and lets the test
 * fire events. Handlers may throw or return promises.
 */
export function installFakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: IpcBridge = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) throw JSON.stringify({ code: "other", detail: `no handler for ${command}` });
      return handler(args);
    },
    listen: async (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  setBridgeForTesting(bridge);
  return {
    calls,
    handlers,
    callsOf: (command: string) => calls.filter((c) => c.command === command).map((c) => c.args),
    fire: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
    listening: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

export const refusal = (code: string, detail: string | null = null) => JSON.stringify({ code, detail });
