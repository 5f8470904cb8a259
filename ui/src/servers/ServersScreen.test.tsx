import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider, translator } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { ServerProfile } from "../ipc";
import { installFakeBridge, snapshotFixture } from "../testing/fixtures";
import { defaultProfile } from "./profile";
import { ServersScreen } from "./ServersScreen";

const t = translator("en");
const ICE: ServerProfile = { ...defaultProfile(), id: "p1", name: "Main", host: "h.example", port: 8000, mount: "/live" };

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
});

function renderScreen(profiles: ServerProfile[], handlers = {}) {
  const fake = installFakeBridge({
    save_profile: (a) => a.profile,
    test_connection: () => ({ ok: false, errorCode: "wrong_server_kind", detail: "a Shoutcast server answers", server: null, elapsedMs: 5 }),
    ...handlers,
  });
  render(
    <I18nProvider>
      <ServersScreen snapshot={snapshotFixture({ mode: "standalone", profiles })} />
    </I18nProvider>,
  );
  return fake;
}

const field = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;

describe("servers screen", () => {
  it("opens the editor for a new profile when there is none, and fills the fields from a pasted URL", async () => {
    const fake = renderScreen([]);
    expect(screen.getByText(t("standalone.editor.newTitle"))).toBeTruthy();
    fireEvent.change(field("Server address"), { target: { value: "https://host.example:8443/live" } });
    expect(field("Server address").value).toBe("host.example");
    expect(field("Port").value).toBe("8443");
    expect(field("Mount point").value).toBe("/live");
    expect((screen.getByRole("switch", { name: t("standalone.editor.tls") }) as HTMLInputElement).checked).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    // An empty password field keeps the stored password: never an empty text.
    expect(fake.callsOf("save_profile")).toStrictEqual([
      { profile: { ...defaultProfile(), host: "host.example", port: 8443, tls: true, mount: "/live" }, password: null },
    ]);
  });

  it("splits host and port when the field is left", () => {
    renderScreen([]);
    fireEvent.change(field("Server address"), { target: { value: "radio.example:8123" } });
    fireEvent.blur(field("Server address"));
    expect(field("Server address").value).toBe("radio.example");
    expect(field("Port").value).toBe("8123");
  });

  it("stops a save at the field checks and marks the fields", async () => {
    const fake = renderScreen([]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    expect(fake.callsOf("save_profile")).toHaveLength(0);
    expect(field("Server address").getAttribute("aria-invalid")).toBe("true");
    expect(field("Mount point").getAttribute("aria-invalid")).toBe("true");
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("Required.");
    // The first refused field, in the form's order, takes the focus.
    expect(document.activeElement).toBe(field("Server address"));
  });

  it("takes the focus to a refused listener URL on Test connection", async () => {
    const fake = renderScreen([ICE]);
    fireEvent.click(screen.getByRole("button", { name: t("standalone.profiles.edit") }));
    fireEvent.change(field("Listener URL"), { target: { value: "ftp://h.example/live" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test connection" })));
    expect(fake.callsOf("test_connection")).toHaveLength(0);
    expect(document.activeElement).toBe(field("Listener URL"));
  });

  it("sends a typed password and shows a failed test's diagnosis", async () => {
    const fake = renderScreen([ICE]);
    fireEvent.click(screen.getByRole("button", { name: t("standalone.profiles.edit") }));
    fireEvent.change(field("Password"), { target: { value: "s3cret" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test connection" })));
    expect(fake.callsOf("test_connection")).toStrictEqual([{ profile: ICE, password: "s3cret" }]);
    expect(screen.getByText(t("standalone.diag.wrong_server_kind.title"))).toBeTruthy();
    expect(screen.getByText("a Shoutcast server answers")).toBeTruthy();
  });

  it("switches a profile off without touching its password", async () => {
    const fake = renderScreen([ICE]);
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Stream to Main" })));
    expect(fake.callsOf("save_profile")).toStrictEqual([{ profile: { ...ICE, enabled: false }, password: null }]);
  });
});
