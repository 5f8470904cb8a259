import { afterEach, describe, expect, it, vi } from "vitest";
import { localPrefs, PREF_THEME, readPreference, THEMES } from "./prefs";

afterEach(() => {
  vi.restoreAllMocks();
  window.localStorage.clear();
  window.history.replaceState(null, "", "/");
});

describe("readPreference", () => {
  it.each([
    ["URL parameter wins over storage", "?theme=dark", "light", "dark"],
    ["an unknown URL value falls back to storage", "?theme=purple", "light", "light"],
    ["an unknown stored value falls back to the default", "", "purple", "system"],
    ["nothing given", "", null, "system"],
  ])("%s", (_name, search, stored, expected) => {
    window.history.replaceState(null, "", `/${search}`);
    if (stored !== null) localPrefs.set(PREF_THEME, stored);
    expect(readPreference("theme", PREF_THEME, THEMES, () => "system")).toBe(expected);
    // Reading never stores the URL's choice.
    expect(localPrefs.get(PREF_THEME)).toBe(stored);
  });

  it("treats a throwing storage as empty and drops writes", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => localPrefs.set(PREF_THEME, "dark")).not.toThrow();
    expect(localPrefs.get(PREF_THEME)).toBeNull();
    expect(readPreference("theme", PREF_THEME, THEMES, () => "system")).toBe("system");
  });
});
