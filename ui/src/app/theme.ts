import { useCallback, useEffect, useState } from "react";
import { PREF_THEME, THEMES, localPrefs, readPreference, type ThemePref } from "../ipc/prefs";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function darkMedia(): MediaQueryList | null {
  try {
    return typeof window !== "undefined" && typeof window.matchMedia === "function"
      ? window.matchMedia(DARK_QUERY)
      : null;
  } catch {
    return null;
  }
}

/** The theme preference of this page load: URL parameter, then the stored one, then "system". */
export function readThemePreference(): ThemePref {
  return readPreference("theme", PREF_THEME, THEMES, () => "system");
}

/** Whether a preference means dark right now. */
export function isDark(pref: ThemePref, systemDark: boolean): boolean {
  return pref === "dark" || (pref === "system" && systemDark);
}

/** Puts the document into the light or dark theme the preference asks for. */
export function applyTheme(pref: ThemePref): void {
  const dark = isDark(pref, darkMedia()?.matches ?? false);
  const root = document.documentElement;
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
}

/** The theme preference with its setter; "system" follows the desktop while the page runs. */
export function useThemePreference(): [ThemePref, (pref: ThemePref) => void] {
  const [pref, setPref] = useState<ThemePref>(readThemePreference);
  useEffect(() => {
    applyTheme(pref);
    const media = darkMedia();
    if (!media) return;
    const follow = () => applyTheme(pref);
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, [pref]);
  const set = useCallback((next: ThemePref) => {
    localPrefs.set(PREF_THEME, next);
    setPref(next);
  }, []);
  return [pref, set];
}
