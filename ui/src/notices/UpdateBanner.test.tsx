import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { UpdateInfo } from "../ipc";
import { installFakeBridge, refusal, snapshotFixture } from "../testing/fixtures";
import { UpdateBanner } from "./UpdateBanner";

const UPDATE: UpdateInfo = { version: "0.5.0", currentVersion: "0.4.0", notes: null, date: null };

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
});

function renderBanner(busy: boolean, install: () => unknown) {
  const fake = installFakeBridge({ install_update: install });
  render(
    <I18nProvider>
      <UpdateBanner update={UPDATE} snapshot={snapshotFixture({ busy })} />
    </I18nProvider>,
  );
  return fake;
}

describe("UpdateBanner", () => {
  it("offers no install while busy, only the reason", () => {
    renderBanner(true, () => null);
    expect(screen.queryByRole("button", { name: "Install now" })).toBeNull();
    expect(screen.getByText("Updates install only on standby, when no handover is in progress.")).toBeTruthy();
  });

  it("asks first, and on a refusal closes the question and shows why", async () => {
    const fake = renderBanner(false, () => {
      throw refusal("update_download_failed");
    });
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    expect(fake.callsOf("install_update")).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install and restart" })));
    expect(fake.callsOf("install_update")).toHaveLength(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByText("Could not download the update.")).toBeTruthy();
  });

  it("stays busy after a successful install until the application restarts", async () => {
    renderBanner(false, () => null);
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install and restart" })));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Install and restart" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
