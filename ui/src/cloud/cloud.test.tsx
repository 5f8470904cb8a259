import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider, translator } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { CloudStatus } from "../ipc";
import { installFakeBridge } from "../testing/fixtures";
import { AccountCard, minutesLeft } from "./AccountCard";
import { cloudErrorText, useCloudStatus } from "./cloud";

const t = translator("en");

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
});

describe("cloudErrorText", () => {
  it.each<[string, string | null, string]>([
    ["already_linked", null, "This computer is already linked."],
    ["backend", "502", "Kestrun answered with an error: 502"],
    ["link_expired", null, "The code expired before it was approved. Ask for a new one."],
    ["unlink_offline", null, "Unlinked on this computer, but Kestrun could not be reached. Remove the computer from the dashboard too."],
    ["storage", "disk full", "The link could not be saved on this computer: disk full"],
    ["core_unavailable", null, t("errors.core_unavailable")],
    ["brand_new", "odd", "Something went wrong: odd"],
    ["brand_new", null, "Something went wrong: brand_new"],
  ])("%s (%s)", (code, detail, text) => {
    expect(cloudErrorText(t, { code, detail })).toBe(text);
  });
});

const status = (changes: Partial<CloudStatus> = {}): CloudStatus => ({
  state: "unlinked",
  userCode: null,
  verificationUrl: null,
  verificationUrlComplete: null,
  expiresAt: null,
  email: null,
  lastOk: null,
  lastError: null,
  mode: "standalone",
  ...changes,
});

describe("useCloudStatus", () => {
  it("keeps an event that arrived before the first reply", async () => {
    let answer!: (s: CloudStatus) => void;
    const fake = installFakeBridge({ cloud_status: () => new Promise((r) => (answer = r)) });
    const { result } = renderHook(() => useCloudStatus());
    await waitFor(() => expect(fake.listening("cloud")).toBe(1));
    act(() => fake.fire("cloud", status({ state: "linked", email: "new@x" })));
    await act(async () => answer(status({ state: "unlinked" })));
    expect(result.current).toMatchObject({ state: "linked", email: "new@x" });
  });

  it("takes the reply when no event came first", async () => {
    installFakeBridge({ cloud_status: () => status({ state: "linked" }) });
    const { result } = renderHook(() => useCloudStatus());
    await waitFor(() => expect(result.current?.state).toBe("linked"));
  });
});

describe("minutesLeft", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  it.each([
    ["2026-01-01T12:00:59Z", 0],
    ["2026-01-01T12:05:30Z", 5],
    ["2026-01-01T11:00:00Z", 0],
    ["soon", null],
    [null, null],
  ])("%s → %s", (at, minutes) => expect(minutesLeft(at, now)).toBe(minutes));
});

describe("AccountCard", () => {
  async function renderCard(s: CloudStatus) {
    installFakeBridge({ cloud_status: () => s });
    render(
      <I18nProvider>
        <AccountCard />
      </I18nProvider>,
    );
    await screen.findByText("Kestrun account");
  }

  it("is paused and quiet about errors while linked in radio mode", async () => {
    await renderCard(status({ state: "linked", mode: "kestrun", email: "a@b", lastError: { code: "backend_unreachable" } }));
    expect(screen.getByText(t("cloud.paused"))).toBeTruthy();
    expect(screen.queryByText(t("cloud.errors.backend_unreachable"))).toBeNull();
  });

  it("says not yet when linked in stand-alone mode without contact", async () => {
    await renderCard(status({ state: "linked", email: "a@b" }));
    expect(screen.getByText(t("cloud.notYet"))).toBeTruthy();
  });

  it("asks to enter the code when the address carries none", async () => {
    await renderCard(
      status({ state: "linking", userCode: "AB-12", verificationUrl: "https://x/l", verificationUrlComplete: "https://x/l" }),
    );
    expect(screen.getByText("Sign in and enter this code:")).toBeTruthy();
    expect(screen.queryByText(/expires/)).toBeNull();
  });

  it("keeps Link again off but Forget on when revoked in radio mode", async () => {
    await renderCard(status({ state: "revoked", mode: "kestrun" }));
    expect((screen.getByRole("button", { name: t("cloud.linkAgain") }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: t("cloud.forget") }) as HTMLButtonElement).disabled).toBe(false);
  });
});
