import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridgeForTesting, type IpcBridge } from "./client";
import { useAction, useReleaseNotice, useSnapshot } from "./hooks";
import type { IpcError } from "./types";

afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A bridge whose replies the test releases by hand and whose events it fires. */
function manualBridge() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const replies = new Map<string, ReturnType<typeof deferred<unknown>>>();
  const order: string[] = [];
  const registration = deferred<void>();
  let holdRegistration = false;
  const bridge: IpcBridge = {
    invoke: (command) => {
      order.push(`invoke ${command}`);
      const d = deferred<unknown>();
      replies.set(command, d);
      return d.promise;
    },
    listen: async (event, handler) => {
      order.push(`listen ${event}`);
      if (holdRegistration) await registration.promise;
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  return {
    bridge,
    order,
    reply: (command: string) => replies.get(command)!,
    fire: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload)),
    count: (event: string) => handlers.get(event)?.size ?? 0,
    hold: () => {
      holdRegistration = true;
    },
    release: () => registration.resolve(),
  };
}

describe("useSnapshot", () => {
  it("subscribes before asking, and an event that beats the reply wins", async () => {
    const m = manualBridge();
    setBridgeForTesting(m.bridge);
    const { result } = renderHook(() => useSnapshot());
    await waitFor(() => expect(m.order).toContain("invoke get_snapshot"));
    expect(m.order.indexOf("listen snapshot")).toBeLessThan(m.order.indexOf("invoke get_snapshot"));
    act(() => m.fire("snapshot", { rev: 2 }));
    await act(async () => m.reply("get_snapshot").resolve({ rev: 1 }));
    expect(result.current.snapshot).toEqual({ rev: 2 });
  });

  it("takes the reply when no event came first, then shares later events", async () => {
    const m = manualBridge();
    setBridgeForTesting(m.bridge);
    const { result } = renderHook(() => useSnapshot());
    await waitFor(() => expect(m.order).toContain("invoke get_snapshot"));
    await act(async () => m.reply("get_snapshot").resolve({ input: { state: "ok" }, role: "standby" }));
    const first = result.current.snapshot as unknown as { input: unknown };
    act(() => m.fire("snapshot", { input: { state: "ok" }, role: "on_air" }));
    const second = result.current.snapshot as unknown as { input: unknown; role: string };
    expect(second.role).toBe("on_air");
    expect(second.input).toBe(first.input);
  });

  it("keeps a failed reply's error until the next event clears it", async () => {
    const m = manualBridge();
    setBridgeForTesting(m.bridge);
    const { result } = renderHook(() => useSnapshot());
    await waitFor(() => expect(m.order).toContain("invoke get_snapshot"));
    await act(async () =>
      m.reply("get_snapshot").reject('{"code":"core_unavailable","detail":"the audio core is still starting"}'),
    );
    expect(result.current).toEqual({
      snapshot: null,
      error: { code: "core_unavailable", detail: "the audio core is still starting" },
    });
    act(() => m.fire("snapshot", { rev: 1 }));
    expect(result.current).toEqual({ snapshot: { rev: 1 }, error: null });
  });

  it("removes a listener whose registration finished after unmount", async () => {
    const m = manualBridge();
    m.hold();
    setBridgeForTesting(m.bridge);
    const { unmount } = renderHook(() => useSnapshot());
    await waitFor(() => expect(m.order).toContain("listen snapshot"));
    unmount();
    await act(async () => m.release());
    await waitFor(() => expect(m.count("snapshot")).toBe(0));
  });
});

describe("useReleaseNotice", () => {
  it("ignores a failed fetch and takes announced notices", async () => {
    const m = manualBridge();
    setBridgeForTesting(m.bridge);
    const { result } = renderHook(() => useReleaseNotice());
    await waitFor(() => expect(m.order).toContain("invoke get_release_notice"));
    await act(async () => m.reply("get_release_notice").reject("offline"));
    expect(result.current).toBeNull();
    await waitFor(() => expect(m.count("release-available")).toBe(1));
    const notice = { version: "0.5.0", currentVersion: "0.4.0", url: {} };
    act(() => m.fire("release-available", notice));
    expect(result.current).toEqual(notice);
  });
});

describe("useAction", () => {
  it("stays busy until the last of overlapping runs ends, and keeps a late failure", async () => {
    const first = deferred<string>();
    const second = deferred<string>();
    const fn = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const onError = vi.fn();
    const { result } = renderHook(() => useAction(fn, onError));

    let r1!: Promise<unknown>;
    let r2!: Promise<unknown>;
    act(() => {
      r1 = result.current.run("a");
    });
    expect(result.current.busy).toBe(true);
    act(() => {
      r2 = result.current.run("b");
    });
    await act(async () => {
      first.reject('{"code":"on_air"}');
      await r1;
    });
    const failure: IpcError = { code: "on_air", detail: null };
    expect(await r1).toEqual({ ok: false });
    expect(result.current.busy).toBe(true);
    expect(result.current.error).toEqual(failure);
    expect(onError).toHaveBeenLastCalledWith(failure);

    await act(async () => {
      second.resolve("done");
      await r2;
    });
    expect(await r2).toEqual({ ok: true, value: "done" });
    expect(result.current.busy).toBe(false);
    expect(result.current.error).toEqual(failure);
    expect(fn).toHaveBeenNthCalledWith(1, "a");
    expect(fn).toHaveBeenNthCalledWith(2, "b");
  });

  it("clears the last error when a run starts and always calls the latest operation", async () => {
    let which = "old";
    const { result, rerender } = renderHook(({ op }) => useAction(op), {
      initialProps: { op: async () => Promise.reject(which) as Promise<string> },
    });
    const run = result.current.run;
    await act(async () => {
      await result.current.run();
    });
    expect(result.current.error).toEqual({ code: "other", detail: "old" });
    which = "new";
    rerender({ op: async () => "fresh" });
    expect(result.current.run).toBe(run);
    let outcome: unknown;
    await act(async () => {
      outcome = await result.current.run();
    });
    expect(outcome).toEqual({ ok: true, value: "fresh" });
    expect(result.current.error).toBeNull();
  });

  it("never rejects, even when the operation throws synchronously", async () => {
    const { result } = renderHook(() =>
      useAction((): Promise<void> => {
        throw new Error("bad");
      }),
    );
    let outcome: unknown;
    await act(async () => {
      outcome = await result.current.run();
    });
    expect(outcome).toEqual({ ok: false });
    expect(result.current.error).toEqual({ code: "other", detail: "bad" });
    expect(result.current.busy).toBe(false);
  });
});
