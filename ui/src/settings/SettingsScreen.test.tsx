import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, translator } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { AppInfo, Snapshot } from "../ipc";
import { installFakeBridge, refusal, snapshotFixture } from "../testing/fixtures";
import { SettingsScreen } from "./SettingsScreen";

const t = translator("en");
const INFO: AppInfo = {
  version: "0.4.0",
  gitSha: "abc1234",
  os: "linux x86_64",
  dataDir: "/data",
  logDir: "/data/logs",
  deviceName: "facts-pc",
  backendUrl: "https://facts.example",
  trayAvailable: false,
  crashReports: false,
  coreError: null,
};

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
});

function renderSettings(snapshot: Snapshot | null, handlers = {}, onOpenServers?: () => void) {
  const fake = installFakeBridge({
    get_autostart: () => true,
    usage_stats_status: () => ({ available: true, consent: null }),
    cloud_status: () => {
      throw refusal("core_unavailable");
    },
    quit_app: () => null,
    ...handlers,
  });
  render(
    <I18nProvider>
      <SettingsScreen snapshot={snapshot} info={INFO} themePref="system" setThemePref={vi.fn()} onOpenServers={onOpenServers} />
    </I18nProvider>,
  );
  return fake;
}

describe("settings screen", () => {
  it("works without a snapshot from the facts alone", async () => {
    const fake = renderSettings(null);
    expect(screen.queryByText(t("standalone.settings.mode"))).toBeNull();
    expect(screen.getByText("facts-pc")).toBeTruthy();
    expect(screen.getByText("https://facts.example")).toBeTruthy();
    expect(screen.queryByRole("button", { name: t("settings.logout") })).toBeNull();
    expect(screen.getByText(t("settings.quitHintNoTray"))).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: t("settings.quit") })));
    expect(fake.callsOf("quit_app")).toHaveLength(1);
    // Undecided consent shows the switch off.
    await waitFor(() => expect(screen.getByRole("switch", { name: t("usage.share") })).toBeTruthy());
    expect((screen.getByRole("switch", { name: t("usage.share") }) as HTMLInputElement).checked).toBe(false);
  });

  it("disables the mode switch and log-out while busy, each with its reason", () => {
    renderSettings(snapshotFixture({ busy: true, role: "on_air" }));
    const modeButton = screen.getByRole("button", { name: t("standalone.settings.switchToStandalone") }) as HTMLButtonElement;
    const logout = screen.getByRole("button", { name: t("settings.logout") }) as HTMLButtonElement;
    expect(modeButton.disabled).toBe(true);
    expect(logout.disabled).toBe(true);
    expect(document.getElementById(modeButton.getAttribute("aria-describedby")!)?.textContent).toBe(
      t("standalone.settings.switchBusy"),
    );
    expect(document.getElementById(logout.getAttribute("aria-describedby")!)?.textContent).toBe(t("settings.logoutBusy"));
  });

  it("shows the count without the manage button when the servers screen is not offered", () => {
    renderSettings(snapshotFixture({ mode: "standalone", profiles: [] }));
    expect(screen.getByText("0 saved")).toBeTruthy();
    expect(screen.queryByRole("button", { name: t("standalone.sinks.manage") })).toBeNull();
  });

  it("reads Not chosen yet without a switch button when no mode is chosen", () => {
    renderSettings(snapshotFixture({ mode: null }));
    expect(screen.getByText(t("standalone.settings.modeNone"))).toBeTruthy();
    expect(screen.queryByRole("button", { name: t("standalone.settings.switchToStandalone") })).toBeNull();
  });

  it("puts start at login back and reports when the change is refused", async () => {
    renderSettings(null, {
      set_autostart: () => {
        throw refusal("autostart_failed");
      },
    });
    const sw = (await screen.findByRole("switch", { name: t("settings.startAtLogin") })) as HTMLInputElement;
    await waitFor(() => expect(sw.checked).toBe(true));
    await act(async () => fireEvent.click(sw));
    expect(sw.checked).toBe(true);
    expect(screen.getByRole("alert").textContent).toContain("Could not change the start at login setting.");
  });

  it("hides the usage switch when statistics are not available", async () => {
    renderSettings(null, { usage_stats_status: () => ({ available: false, consent: null }) });
    await screen.findByRole("switch", { name: t("settings.startAtLogin") });
    expect(screen.queryByRole("switch", { name: t("usage.share") })).toBeNull();
  });
});
