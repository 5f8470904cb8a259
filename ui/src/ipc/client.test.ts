import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createBridge,
  deferUnlisten,
  detectMock,
  ipc,
  ipcEvents,
  setBridgeForTesting,
  toIpcError,
  usesMock,
  type IpcBridge,
} from "./client";
import { IPC_OBJECT } from "../shell/contract";

afterEach(() => {
  setBridgeForTesting(undefined);
  delete (window as unknown as Record<string, unknown>)[IPC_OBJECT];
  vi.unstubAllGlobals();
});

describe("toIpcError", () => {
  const cases: [string, unknown, { code: string; detail: string | null }][] = [
    ["plain text", "boom", { code: "other", detail: "boom" }],
    ["code without detail", '{"code":"on_air"}', { code: "on_air", detail: null }],
    ["code with string detail", '{"code":"backend","detail":"HTTP 500"}', { code: "backend", detail: "HTTP 500" }],
    ["code with null detail", '{"code":"storage","detail":null}', { code: "storage", detail: null }],
    ["detail that is not a string", '{"code":"audio","detail":42}', { code: "audio", detail: null }],
    ["numeric code", '{"code":7,"detail":"x"}', { code: "other", detail: '{"code":7,"detail":"x"}' }],
    ["JSON array", '["on_air"]', { code: "other", detail: '["on_air"]' }],
    ["JSON number", "42", { code: "other", detail: "42" }],
    ["JSON null", "null", { code: "other", detail: "null" }],
    ["Error with JSON message", new Error('{"code":"maintenance"}'), { code: "maintenance", detail: null }],
    ["Error with plain message", new TypeError("x is undefined"), { code: "other", detail: "x is undefined" }],
    ["object already an error record", { code: "no_profiles", detail: null }, { code: "no_profiles", detail: null }],
    ["object without code", { reason: 1 }, { code: "other", detail: '{"reason":1}' }],
    ["undefined", undefined, { code: "other", detail: "undefined" }],
    [
      "shell's plain argument text",
      "invalid args `gainDb` for command `set_gain_db`: invalid type: string",
      { code: "other", detail: "invalid args `gainDb` for command `set_gain_db`: invalid type: string" },
    ],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(toIpcError(input)).toEqual(expected);
  });

  it("survives a value that cannot be serialised", () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(toIpcError(loop)).toEqual({ code: "other", detail: "[object Object]" });
  });
});

describe("usesMock", () => {
  it.each([
    ["no window at all", undefined, true],
    ["plain browser page", { location: { protocol: "http:" } }, true],
    ["page opened from a file", { location: { protocol: "file:" } }, true],
    ["application page with the IPC object", { location: { protocol: "kestrun:" }, [IPC_OBJECT]: {} }, false],
    ["application page whose IPC object is missing", { location: { protocol: "kestrun:" } }, false],
    ["any page with the IPC object", { location: { protocol: "http:" }, [IPC_OBJECT]: {} }, false],
  ])("%s", (_name, win, expected) => {
    expect(detectMock(win)).toBe(expected);
  });

  it("is true in a plain browser document", () => {
    expect(window.location.protocol).toBe("http:");
    expect(usesMock).toBe(true);
  });

  it("inside the application without the IPC object fails instead of simulating", async () => {
    vi.resetModules();
    vi.stubGlobal("window", { location: { protocol: "kestrun:", search: "" } });
    const fresh = await import("./client");
    expect(fresh.usesMock).toBe(false);
    await expect(fresh.ipc.getSnapshot()).rejects.toEqual({ code: "other", detail: "window shell IPC missing" });
    await expect(fresh.ipc.login("a", "b")).rejects.toEqual({ code: "other", detail: "window shell IPC missing" });
  });

  it("finds an IPC object that the shell injected after the page loaded", async () => {
    const bridge = createBridge(false);
    await expect((await bridge).invoke("get_app_info")).rejects.toBe("window shell IPC missing");
    const invoke = vi.fn(async () => ({ version: "0.4.0" }));
    (window as unknown as Record<string, unknown>)[IPC_OBJECT] = { invoke, listen: vi.fn(), unlisten: vi.fn() };
    await expect((await bridge).invoke("get_app_info")).resolves.toEqual({ version: "0.4.0" });
    expect(invoke).toHaveBeenCalledWith("get_app_info", {});
  });
});

describe("shell bridge", () => {
  it("hands listeners the payload only and ends the subscription through the shell", async () => {
    let deliver: ((envelope: unknown) => void) | undefined;
    const shell = {
      invoke: vi.fn(async () => {
        throw '{"code":"on_air","detail":null}';
      }),
      listen: vi.fn(async (_event: string, handler: (envelope: unknown) => void) => {
        deliver = handler;
        return 17;
      }),
      unlisten: vi.fn(),
    };
    (window as unknown as Record<string, unknown>)[IPC_OBJECT] = shell;
    setBridgeForTesting(createBridge(false));

    const seen: unknown[] = [];
    const stop = await ipcEvents.levels((levels) => seen.push(levels));
    deliver!({ event: "levels", id: 17, payload: { agcGainDb: 1 } });
    expect(seen).toEqual([{ agcGainDb: 1 }]);
    stop();
    stop();
    await Promise.resolve();
    expect(shell.unlisten).toHaveBeenCalledTimes(1);
    expect(shell.unlisten).toHaveBeenCalledWith("levels", 17);

    await expect(ipc.logout()).rejects.toEqual({ code: "on_air", detail: null });
  });
});

describe("command table", () => {
  function recording(): { calls: [string, unknown][]; bridge: IpcBridge } {
    const calls: [string, unknown][] = [];
    return {
      calls,
      bridge: {
        invoke: async (command, args) => {
          calls.push([command, args]);
          return null;
        },
        listen: () => () => undefined,
      },
    };
  }

  it("sends the documented argument objects, defaults included", async () => {
    const { calls, bridge } = recording();
    setBridgeForTesting(bridge);
    const profile = { id: "p1" } as never;
    await ipc.login("ana", "pw");
    await ipc.login("ana", "pw", "radio-nord");
    await ipc.listInputDevices();
    await ipc.listInputDevices(true);
    await ipc.saveProfile(profile);
    await ipc.testConnection(profile);
    await ipc.testConnection(profile, "");
    await ipc.setInputDevice(null);
    await ipc.goOnAir();
    expect(calls).toStrictEqual([
      ["login", { username: "ana", password: "pw", radio: null }],
      ["login", { username: "ana", password: "pw", radio: "radio-nord" }],
      ["list_input_devices", { refresh: false }],
      ["list_input_devices", { refresh: true }],
      ["save_profile", { profile, password: null }],
      ["test_connection", { profile, password: null }],
      ["test_connection", { profile, password: "" }],
      ["set_input_device", { device: null }],
      ["go_on_air", undefined],
    ]);
  });

  // Every operation, in table order: the command it sends and the exact
  // argument object (absent for commands that take none).
  const labels = { show: "Show" } as never;
  const profile = { id: "p1" } as never;
  const OPERATIONS: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ["getSnapshot", () => ipc.getSnapshot(), "get_snapshot", undefined],
    ["login", () => ipc.login("ana", "pw", "radio-nord"), "login", { username: "ana", password: "pw", radio: "radio-nord" }],
    ["logout", () => ipc.logout(), "logout", undefined],
    ["goOnAir", () => ipc.goOnAir(), "go_on_air", undefined],
    ["localStop", () => ipc.localStop(), "local_stop", undefined],
    ["setGainDb", () => ipc.setGainDb(-3.5), "set_gain_db", { gainDb: -3.5 }],
    ["setLoudness", () => ipc.setLoudness(true, -16), "set_loudness", { enabled: true, targetLufs: -16 }],
    ["setInputDevice", () => ipc.setInputDevice("hw:1"), "set_input_device", { device: "hw:1" }],
    ["setChannel", () => ipc.setChannel("plus"), "set_channel", { slug: "plus" }],
    ["listInputDevices", () => ipc.listInputDevices(true), "list_input_devices", { refresh: true }],
    ["setManualTitle", () => ipc.setManualTitle(null), "set_manual_title", { title: null }],
    ["setNowplayingFile", () => ipc.setNowplayingFile("/np.txt"), "set_nowplaying_file", { path: "/np.txt" }],
    ["pickNowplayingFile", () => ipc.pickNowplayingFile(), "pick_nowplaying_file", undefined],
    ["getAutostart", () => ipc.getAutostart(), "get_autostart", undefined],
    ["setAutostart", () => ipc.setAutostart(false), "set_autostart", { enabled: false }],
    ["getAppInfo", () => ipc.getAppInfo(), "get_app_info", undefined],
    ["setShellLabels", () => ipc.setShellLabels(labels), "set_shell_labels", { labels }],
    ["quitApp", () => ipc.quitApp(), "quit_app", undefined],
    ["checkUpdate", () => ipc.checkUpdate(), "check_update", undefined],
    ["installUpdate", () => ipc.installUpdate(), "install_update", undefined],
    ["getReleaseNotice", () => ipc.getReleaseNotice(), "get_release_notice", undefined],
    ["checkRelease", () => ipc.checkRelease(), "check_release", undefined],
    ["openReleasePage", () => ipc.openReleasePage("https://x.example/"), "open_release_page", { url: "https://x.example/" }],
    ["usageStatsStatus", () => ipc.usageStatsStatus(), "usage_stats_status", undefined],
    ["setUsageStats", () => ipc.setUsageStats(true), "set_usage_stats", { consent: true }],
    ["log", () => ipc.log("warn", "hello"), "ui_log", { level: "warn", message: "hello" }],
    ["cloudStatus", () => ipc.cloudStatus(), "cloud_status", undefined],
    ["cloudLinkStart", () => ipc.cloudLinkStart(), "cloud_link_start", undefined],
    ["cloudLinkCancel", () => ipc.cloudLinkCancel(), "cloud_link_cancel", undefined],
    ["cloudUnlink", () => ipc.cloudUnlink(), "cloud_unlink", undefined],
    ["setMode", () => ipc.setMode("standalone"), "set_mode", { mode: "standalone" }],
    ["listProfiles", () => ipc.listProfiles(), "list_profiles", undefined],
    ["saveProfile", () => ipc.saveProfile(profile, "pw"), "save_profile", { profile, password: "pw" }],
    ["deleteProfile", () => ipc.deleteProfile("p1"), "delete_profile", { id: "p1" }],
    ["testConnection", () => ipc.testConnection(profile, null), "test_connection", { profile, password: null }],
  ];

  it("lists the operations in the order of the commands", () => {
    expect(Object.keys(ipc)).toEqual(OPERATIONS.map(([name]) => name));
  });

  it.each(OPERATIONS)("%s sends its command with exactly its argument keys", async (_name, call, command, args) => {
    const { calls, bridge } = recording();
    setBridgeForTesting(bridge);
    await call();
    // Strict: a key too many, even one set to undefined, fails.
    expect(calls).toStrictEqual([[command, args]]);
  });

  it("has one operation for each of the application's 35 commands", () => {
    expect(Object.keys(ipc)).toHaveLength(35);
  });

  it("log swallows every failure", async () => {
    setBridgeForTesting({
      invoke: async () => {
        throw "no";
      },
      listen: () => () => undefined,
    });
    await expect(ipc.log("error", "x")).resolves.toBeUndefined();
  });

  it("normalises a shell-error payload before the handler sees it", async () => {
    let fire: ((payload: unknown) => void) | undefined;
    setBridgeForTesting({
      invoke: async () => null,
      listen: (_event, handler) => {
        fire = handler;
        return () => undefined;
      },
    });
    const seen: unknown[] = [];
    await ipcEvents.shellError((e) => seen.push(e));
    fire!('{"code":"backend_unreachable","detail":"timeout"}');
    fire!("panic in the tray");
    expect(seen).toEqual([
      { code: "backend_unreachable", detail: "timeout" },
      { code: "other", detail: "panic in the tray" },
    ]);
  });
});

describe("deferUnlisten", () => {
  function pending() {
    let resolve!: (fn: () => void) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<() => void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it("unlistens at once when the clean-up came before the registration", async () => {
    const p = pending();
    const unlisten = vi.fn();
    const cleanup = deferUnlisten(p.promise);
    cleanup();
    expect(unlisten).not.toHaveBeenCalled();
    p.resolve(unlisten);
    await p.promise;
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("unlistens on clean-up once the registration is done, and only once", async () => {
    const p = pending();
    const unlisten = vi.fn();
    const cleanup = deferUnlisten(p.promise);
    p.resolve(unlisten);
    await p.promise;
    expect(unlisten).not.toHaveBeenCalled();
    cleanup();
    cleanup();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("ignores a failed registration", async () => {
    const p = pending();
    const cleanup = deferUnlisten(p.promise);
    p.reject("window shell IPC missing");
    await p.promise.catch(() => undefined);
    expect(() => cleanup()).not.toThrow();
  });
});
