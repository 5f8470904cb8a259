import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider, shellLabels, translator, useI18n } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { AppInfo, IpcError, Snapshot, UsageStatus } from "../ipc";
import { installFakeBridge, snapshotFixture } from "../testing/fixtures";
import { App, chooseView, type RootInputs } from "./App";
import { installErrorReporting } from "./errorReporting";

afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
});

const INFO: AppInfo = {
  version: "0.4.0",
  gitSha: "abc",
  os: "linux",
  dataDir: "/d",
  logDir: "/d/logs",
  deviceName: "info-pc",
  backendUrl: "https://b.example",
  trayAvailable: true,
  crashReports: false,
  coreError: null,
};

const undecided: UsageStatus = { available: true, consent: null };
const base = (changes: Partial<RootInputs> = {}): RootInputs => ({
  screen: "main",
  snapshot: snapshotFixture(),
  snapshotError: null,
  shellError: null,
  stopRequested: false,
  usage: { available: true, consent: true },
  info: INFO,
  ...changes,
});
const err = (code: string, detail: string | null = null): IpcError => ({ code, detail });
const snap = (changes: Partial<Snapshot>) => snapshotFixture(changes);

describe("the root's choice of screen", () => {
  it.each<[string, Partial<RootInputs>, string]>([
    ["settings even without a snapshot", { screen: "settings", snapshot: null }, "settings"],
    ["servers with a snapshot", { screen: "servers" }, "servers"],
    ["servers waits for a snapshot", { screen: "servers", snapshot: null }, "loading"],
    ["loading while the core starts", { snapshot: null, snapshotError: err("core_unavailable") }, "loading"],
    ["start failure from another snapshot error", { snapshot: null, snapshotError: err("storage", "x") }, "startFailure"],
    ["start failure from a shell error without snapshot", { snapshot: null, shellError: err("audio", "x") }, "startFailure"],
    ["a shell error over a snapshot goes to the panel", { shellError: err("audio", "x") }, "main"],
    ["the facts' core error wins even over a snapshot", { info: { ...INFO, coreError: '{"code":"storage","detail":"d"}' } }, "startFailure"],
    ["consent when undecided", { usage: undecided }, "consent"],
    ["no consent while on air", { usage: undecided, snapshot: snap({ role: "on_air" }) }, "main"],
    ["no consent while a stop is asked", { usage: undecided, stopRequested: true }, "main"],
    ["no consent while a shell error waits", { usage: undecided, shellError: err("audio") }, "main"],
    ["no consent without statistics", { usage: { available: false, consent: null } }, "main"],
    ["no consent when the status failed", { usage: null }, "main"],
    ["mode chooser: no mode, logged out", { snapshot: snap({ mode: null, loggedIn: false }) }, "modeChooser"],
    ["panel: no mode, logged in", { snapshot: snap({ mode: null, loggedIn: true }) }, "main"],
    ["log-in: radio mode, logged out", { snapshot: snap({ mode: "kestrun", loggedIn: false }) }, "login"],
    ["panel: stand-alone, logged out", { snapshot: snap({ mode: "standalone", loggedIn: false }) }, "main"],
    ["panel: stand-alone, logged in", { snapshot: snap({ mode: "standalone", loggedIn: true }) }, "main"],
  ])("%s", (_name, changes, kind) => {
    expect(chooseView(base(changes)).kind).toBe(kind);
  });

  it("passes the start failure's error, normalised from the facts' text", () => {
    const view = chooseView(base({ info: { ...INFO, coreError: '{"code":"storage","detail":"denied"}' } }));
    expect(view).toStrictEqual({ kind: "startFailure", error: { code: "storage", detail: "denied" } });
  });

  it.each([
    ["studio", "info-pc", "studio"],
    ["", "info-pc", "info-pc"],
  ])("names the device on the log-in: snapshot %j, facts %j", (fromSnapshot, fromInfo, expected) => {
    const view = chooseView(
      base({ snapshot: snap({ loggedIn: false, deviceName: fromSnapshot }), info: { ...INFO, deviceName: fromInfo } }),
    );
    expect(view).toStrictEqual({ kind: "login", deviceName: expected });
    expect(chooseView(base({ snapshot: snap({ loggedIn: false, deviceName: "" }), info: null }))).toStrictEqual({
      kind: "login",
      deviceName: "",
    });
  });
});

function LanguageSwitch() {
  const { setLang } = useI18n();
  return (
    <button type="button" onClick={() => setLang("ca")}>
      to-ca
    </button>
  );
}

describe("App", () => {
  it("sends the shell labels on mount and once more on a change of language", async () => {
    const fake = installFakeBridge({
      get_snapshot: () => new Promise(() => undefined),
      get_app_info: () => INFO,
      usage_stats_status: () => ({ available: false, consent: null }),
      set_shell_labels: () => null,
      get_release_notice: () => null,
    });
    localStorage.setItem("kestrun-broadcaster.lang", "en");
    render(
      <I18nProvider>
        <LanguageSwitch />
        <App />
      </I18nProvider>,
    );
    await waitFor(() => expect(fake.callsOf("set_shell_labels")).toHaveLength(1));
    expect(fake.callsOf("set_shell_labels")[0]).toStrictEqual({ labels: shellLabels(translator("en")) });
    await act(async () => screen.getByText("to-ca").click());
    await waitFor(() => expect(fake.callsOf("set_shell_labels")).toHaveLength(2));
    expect(fake.callsOf("set_shell_labels")[1]).toStrictEqual({ labels: shellLabels(translator("ca")) });
    expect(fake.callsOf("set_shell_labels")[1].labels).not.toStrictEqual(fake.callsOf("set_shell_labels")[0].labels);
    localStorage.clear();
  });

  it("shows the start failure with the log folder when the shell reports one before any snapshot", async () => {
    const fake = installFakeBridge({
      get_snapshot: () => {
        throw JSON.stringify({ code: "core_unavailable", detail: null });
      },
      get_app_info: () => INFO,
      usage_stats_status: () => ({ available: false, consent: null }),
      set_shell_labels: () => null,
    });
    render(
      <I18nProvider>
        <App />
      </I18nProvider>,
    );
    expect(await screen.findByRole("status")).toHaveProperty("textContent", "Loading…");
    await waitFor(() => expect(fake.listening("shell-error")).toBe(1));
    act(() => fake.fire("shell-error", JSON.stringify({ code: "audio", detail: "no card" })));
    expect(await screen.findByText("Audio error: no card")).toBeTruthy();
    expect(screen.getByText("/d/logs")).toBeTruthy();
    expect(screen.getByText(translator("en")("errors.core_unavailable"))).toBeTruthy();
  });
});

describe("App without the shell's IPC object", () => {
  it("shows the client's missing-IPC failure as a start failure", async () => {
    setBridgeForTesting({
      invoke: () => Promise.reject("window shell IPC missing"),
      listen: async () => () => undefined,
    });
    render(
      <I18nProvider>
        <App />
      </I18nProvider>,
    );
    expect(await screen.findByText("Something went wrong: window shell IPC missing")).toBeTruthy();
    expect(screen.getByText("The audio engine did not start")).toBeTruthy();
  });
});

describe("error reporting", () => {
  it("writes uncaught errors and unhandled rejections to the application log", async () => {
    const fake = installFakeBridge({ ui_log: () => null });
    const remove = installErrorReporting(window);
    try {
      window.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "app.js", lineno: 7 }));
      const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
      Object.defineProperty(rejection, "reason", { value: new Error("nope") });
      window.dispatchEvent(rejection);
      const odd = new Event("unhandledrejection") as PromiseRejectionEvent;
      Object.defineProperty(odd, "reason", { value: { code: 3 } });
      window.dispatchEvent(odd);
      await waitFor(() => expect(fake.callsOf("ui_log")).toHaveLength(3));
      expect(fake.callsOf("ui_log")).toStrictEqual([
        { level: "error", message: "window error: boom at app.js:7" },
        { level: "error", message: "unhandled rejection: nope" },
        { level: "error", message: 'unhandled rejection: {"code":3}' },
      ]);
    } finally {
      remove();
    }
  });
});
