import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { PREF_LANG } from "../ipc/prefs";
import { I18nProvider, useI18n, type I18n } from "./I18nProvider";
import { detectBrowserLanguage } from "./languages";

function setUrl(search: string) {
  window.history.replaceState(null, "", `/${search}`);
}

function setBrowserLanguages(languages: string[], language = languages[0] ?? "") {
  vi.spyOn(window.navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(window.navigator, "language", "get").mockReturnValue(language);
}

function Probe({ onValue }: { onValue?: (value: I18n) => void }) {
  const value = useI18n();
  onValue?.(value);
  return (
    <p>
      {value.lang}|{value.locale}|{value.t("actions.goOnAir")}
    </p>
  );
}

beforeEach(() => {
  localStorage.clear();
  setUrl("");
  document.documentElement.lang = "en";
  setBrowserLanguages(["en-GB"]);
});

afterEach(() => {
  cleanup();
});

describe("language at start", () => {
  test.each([
    // URL parameter, stored value, browser languages, expected language
    ["?lang=es", "ca", ["en"], "es"],
    ["?lang=fr", "ca", ["en"], "ca"],
    ["", "xx", ["es-ES"], "es"],
    ["", null, ["ca-ES", "en"], "ca"],
    ["", null, ["de-DE", "fr"], "en"],
    ["", null, ["DE", "ES-MX"], "es"],
  ])("url %j, stored %j, browser %j: %s", (search, stored, browser, expected) => {
    setUrl(search);
    if (stored !== null) localStorage.setItem(PREF_LANG, stored);
    setBrowserLanguages(browser);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText(new RegExp(`^${expected}\\|`))).toBeTruthy();
    expect(document.documentElement.lang).toBe(expected);
    // A URL parameter is for this page load only.
    expect(localStorage.getItem(PREF_LANG)).toBe(stored);
  });

  test("an unreadable storage leaves the choice to the browser languages", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    setBrowserLanguages(["es"]);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByText("es|es-ES|Salir en antena")).toBeTruthy();
  });
});

describe("detectBrowserLanguage", () => {
  test.each([
    [{ languages: ["EN-GB"] }, "en"],
    [{ languages: ["ca"] }, "ca"],
    [{ languages: [], language: "es-AR" }, "es"],
    [{ language: "CA" }, "ca"],
    [{ languages: ["pt-BR", "es"] }, "es"],
    [{ languages: ["cat"] }, "en"],
    [{}, "en"],
    [undefined, "en"],
  ])("%j gives %s", (nav, expected) => {
    expect(detectBrowserLanguage(nav)).toBe(expected);
  });
});

describe("setLang", () => {
  test("switches every text at once, stores the choice and updates the document language", () => {
    let latest!: I18n;
    render(
      <I18nProvider>
        <Probe onValue={(v) => (latest = v)} />
      </I18nProvider>,
    );
    expect(screen.getByText("en|en-GB|Go on air")).toBeTruthy();
    act(() => latest.setLang("ca"));
    expect(screen.getByText("ca|ca-ES|Surt en antena")).toBeTruthy();
    expect(localStorage.getItem(PREF_LANG)).toBe("ca");
    expect(document.documentElement.lang).toBe("ca");
  });

  test("a storage that refuses writes still switches the language", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const { result } = renderHook(() => useI18n(), { wrapper: I18nProvider });
    act(() => result.current.setLang("es"));
    expect(result.current.lang).toBe("es");
    expect(result.current.t("actions.stop")).toBe("Detener");
  });

  test("the record keeps its identity until the language changes", () => {
    const seen: I18n[] = [];
    let bump!: () => void;
    function Parent() {
      const [n, setN] = useState(0);
      bump = () => setN(n + 1);
      return (
        <I18nProvider>
          <Probe onValue={(v) => seen.push(v)} />
          <span>{n}</span>
        </I18nProvider>
      );
    }
    render(<Parent />);
    act(() => bump());
    const first = seen[0];
    expect(seen[seen.length - 1]).toBe(first);
    act(() => first.setLang("es"));
    const changed = seen[seen.length - 1];
    expect(changed).not.toBe(first);
    expect(changed.t).not.toBe(first.t);
    expect(changed.setLang).toBe(first.setLang);
  });
});

test("useI18n outside the provider throws", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => renderHook(() => useI18n())).toThrow("useI18n outside I18nProvider");
});
