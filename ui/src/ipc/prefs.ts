// The web view's own small storage and the page's URL parameters. Storage may
// throw (private mode, quota, disabled): it then reads as absent and drops writes.

export const PREF_LANG = "kestrun-broadcaster.lang";
export const PREF_THEME = "kestrun-broadcaster.theme";
export const PREF_RELEASE_LATER = "kestrun-broadcaster.release-later";

export const LANGS = ["ca", "es", "en"] as const;
export type Lang = (typeof LANGS)[number];
export const THEMES = ["system", "light", "dark"] as const;
export type ThemePref = (typeof THEMES)[number];
export const SCREENS = ["main", "settings", "servers"] as const;
export type ScreenParam = (typeof SCREENS)[number];

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export const localPrefs = {
  get(key: string): string | null {
    try {
      return storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      storage()?.setItem(key, value);
    } catch {
      // A full or unavailable storage only loses the preference.
    }
  },
};

/** The value of a URL query parameter of this page, or null. */
export function urlParam(name: string): string | null {
  try {
    if (typeof window === "undefined") return null;
    return new URLSearchParams(window.location.search).get(name);
  } catch {
    return null;
  }
}

/**
 * The URL parameter when it is an allowed value, else the stored preference
 * when it is one, else the fallback. Never writes: a parameter is for this
 * page load only.
 */
export function readPreference<T extends string>(
  param: string,
  key: string,
  allowed: readonly T[],
  fallback: () => T,
): T {
  const fromUrl = urlParam(param);
  if (fromUrl !== null && (allowed as readonly string[]).includes(fromUrl)) return fromUrl as T;
  const stored = localPrefs.get(key);
  if (stored !== null && (allowed as readonly string[]).includes(stored)) return stored as T;
  return fallback();
}

/** The first screen asked for by the `screen` parameter; anything else is the main screen. */
export function screenParam(): ScreenParam {
  const value = urlParam("screen");
  return value === "settings" || value === "servers" ? value : "main";
}
