import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import { installFakeBridge, refusal } from "../testing/fixtures";
import { LoginScreen } from "./LoginScreen";

const RADIOS = [
  { codename: "nord", name: "Radio Nord" },
  { codename: "sur", name: "Onda Sur" },
];

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
  vi.useRealTimers();
});

function renderLogin(login: (args: Record<string, unknown>) => unknown) {
  const fake = installFakeBridge({ login, set_mode: () => null });
  render(
    <I18nProvider>
      <LoginScreen deviceName="studio-pc" />
    </I18nProvider>,
  );
  const user = screen.getByLabelText("Username") as HTMLInputElement;
  const pass = screen.getByLabelText("Password", { selector: "input" }) as HTMLInputElement;
  return { fake, user, pass };
}

const submit = () => screen.getByRole("button", { name: /Log in|Continue/ }) as HTMLButtonElement;

describe("LoginScreen", () => {
  it("keeps the submit disabled for a username of only spaces", () => {
    const { user, pass } = renderLogin(() => null);
    fireEvent.change(user, { target: { value: "   " } });
    fireEvent.change(pass, { target: { value: "pw" } });
    expect(submit().disabled).toBe(true);
    fireEvent.change(user, { target: { value: " ana " } });
    expect(submit().disabled).toBe(false);
  });

  it.each([
    ["invalid_credentials", "true"],
    ["backend_unreachable", null],
  ])("marks the fields invalid for %s: %s", async (code, invalid) => {
    const { user, pass } = renderLogin(() => {
      throw refusal(code);
    });
    fireEvent.change(user, { target: { value: "ana" } });
    fireEvent.change(pass, { target: { value: "pw" } });
    await act(async () => fireEvent.click(submit()));
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(user.getAttribute("aria-invalid")).toBe(invalid);
    expect(pass.getAttribute("aria-invalid")).toBe(invalid);
    expect(user.value).toBe("ana");
    expect(pass.value).toBe("pw");
  });

  it("offers the radios with the first chosen, logs in again with the chosen one, and starts over", async () => {
    const { fake, user, pass } = renderLogin((args) =>
      args.radio === null ? { kind: "chooseRadio", radios: RADIOS } : { kind: "loggedIn", radio: RADIOS[1], deviceId: "d" },
    );
    fireEvent.change(user, { target: { value: "multi" } });
    fireEvent.change(pass, { target: { value: "pw" } });
    await act(async () => fireEvent.click(submit()));
    expect(submit().textContent).toBe("Continue");
    const radios = screen.getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((r) => r.checked)).toStrictEqual([true, false]);
    fireEvent.click(radios[1]);
    await act(async () => fireEvent.click(submit()));
    expect(fake.callsOf("login")).toStrictEqual([
      { username: "multi", password: "pw", radio: null },
      { username: "multi", password: "pw", radio: "sur" },
    ]);

    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Use another user" }));
    await act(async () => vi.advanceTimersByTimeAsync(1));
    const userAgain = screen.getByLabelText("Username") as HTMLInputElement;
    expect(userAgain.value).toBe("multi");
    expect((screen.getByLabelText("Password", { selector: "input" }) as HTMLInputElement).value).toBe("");
    expect(document.activeElement).toBe(userAgain);
  });
});
