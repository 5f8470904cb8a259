// React hooks through which the screens read the application's state and run
// commands. Every subscription ends through its effect's clean-up, also when
// the clean-up comes before the registration finished (strict mode mounts
// every effect twice).
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { deferUnlisten, ipc, ipcEvents, toIpcError } from "./client";
import { shareStructure } from "./share";
import type { AppInfo, IpcError, ReleaseNotice, Snapshot, UpdateInfo } from "./types";

export interface SnapshotState {
  snapshot: Snapshot | null;
  error: IpcError | null;
}

/** The application's snapshot: events win over the first reply, which may be older. */
export function useSnapshot(): SnapshotState {
  const [state, setState] = useState<SnapshotState>({ snapshot: null, error: null });
  useEffect(() => {
    let received = false;
    let live = true;
    const stop = deferUnlisten(
      ipcEvents.snapshot((payload) => {
        if (!live) return;
        received = true;
        setState((current) => ({ snapshot: shareStructure(current.snapshot, payload), error: null }));
      }),
    );
    ipc.getSnapshot().then(
      (snapshot) => {
        if (live && !received) setState({ snapshot, error: null });
      },
      (error: unknown) => {
        if (live) setState((current) => ({ ...current, error: toIpcError(error) }));
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return state;
}

/** The application's facts, fetched once; null until they arrive or when they cannot be had. */
export function useAppInfo(): AppInfo | null {
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let live = true;
    ipc.getAppInfo().then(
      (value) => {
        if (live) setInfo(value);
      },
      () => {
        if (live) setInfo(null);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return info;
}

/** The last "update-available" payload; its owner clears it with the setter. */
export function useUpdateAvailable(): [UpdateInfo | null, Dispatch<SetStateAction<UpdateInfo | null>>] {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  useEffect(() => deferUnlisten(ipcEvents.updateAvailable((payload) => setUpdate(payload))), []);
  return [update, setUpdate];
}

/** The release notice: the stored one at mount, then every one announced. Never cleared. */
export function useReleaseNotice(): ReleaseNotice | null {
  const [notice, setNotice] = useState<ReleaseNotice | null>(null);
  useEffect(() => {
    let live = true;
    ipc.getReleaseNotice().then(
      (value) => {
        if (live && value !== null) setNotice(value);
      },
      () => undefined,
    );
    const stop = deferUnlisten(
      ipcEvents.releaseAvailable((payload) => {
        if (live) setNotice(payload);
      }),
    );
    return () => {
      live = false;
      stop();
    };
  }, []);
  return notice;
}

/** The current time in epoch milliseconds, refreshed every `intervalMs`. */
export function useNow(intervalMs = 15_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

export type ActionResult<T> = { ok: true; value: T } | { ok: false };

export interface Action<A extends unknown[], T> {
  /** Runs the operation; never rejects. */
  run: (...args: A) => Promise<ActionResult<T>>;
  busy: boolean;
  error: IpcError | null;
  setError: Dispatch<SetStateAction<IpcError | null>>;
}

/**
 * Runs a command with busy and error state. Runs may overlap: `busy` holds
 * until the last one ends, and each start clears the error of earlier runs.
 */
export function useAction<A extends unknown[], T>(
  fn: (...args: A) => Promise<T>,
  onError?: (error: IpcError | null) => void,
): Action<A, T> {
  const latest = useRef({ fn, onError });
  latest.current = { fn, onError };
  const inFlight = useRef(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<IpcError | null>(null);

  const run = useCallback(async (...args: A): Promise<ActionResult<T>> => {
    inFlight.current += 1;
    setBusy(true);
    setError(null);
    latest.current.onError?.(null);
    try {
      const value = await latest.current.fn(...args);
      return { ok: true, value };
    } catch (e) {
      const failure = toIpcError(e);
      setError(failure);
      latest.current.onError?.(failure);
      return { ok: false };
    } finally {
      inFlight.current -= 1;
      setBusy(inFlight.current > 0);
    }
  }, []);

  return { run, busy, error, setError };
}
