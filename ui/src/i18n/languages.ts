import { LANGS, PREF_LANG, readPreference, type Lang } from "../ipc/prefs";

export { LANGS, type Lang };

/** Locale tag used for times and numbers in each language. */
export const LOCALES: { readonly [L in Lang]: string } = {
  ca: "ca-ES",
  es: "es-ES",
  en: "en-GB",
};

export function isLang(value: unknown): value is Lang {
  return typeof value === "string" && (LANGS as readonly string[]).includes(value);
}

/** The locale tag of a language; English's for anything that is not one of ours. */
export function localeOf(lang: string): string {
  return isLang(lang) ? LOCALES[lang] : LOCALES.en;
}

interface NavigatorLanguages {
  readonly languages?: readonly string[];
  readonly language?: string;
}

/**
 * The first of the browser's preferred languages that we speak, matched on the
 * primary subtag in any letter case ("EN-GB" is English); English otherwise.
 */
export function detectBrowserLanguage(
  nav: NavigatorLanguages | undefined = typeof navigator === "undefined" ? undefined : navigator,
): Lang {
  const list =
    nav?.languages && nav.languages.length > 0 ? nav.languages : nav?.language ? [nav.language] : [];
  for (const tag of list) {
    const primary = String(tag).toLowerCase().split("-")[0];
    if (isLang(primary)) return primary;
  }
  return "en";
}

/** The language the page starts in: URL parameter, then the stored choice, then the browser's. */
export function initialLang(): Lang {
  return readPreference("lang", PREF_LANG, LANGS, () => detectBrowserLanguage());
}
