import type { Lang } from "../ipc/prefs";

/** The product site; the legal pages hang below it per language. */
export const SITE_URL = "https://kestrun.example";

export const legalPageUrls: { readonly [L in Lang]: string } = {
  en: `${SITE_URL}/en/legal/`,
  es: `${SITE_URL}/es/legal/`,
  ca: `${SITE_URL}/ca/legal/`,
};

/** The legal page in the page's language; English for any other. */
export function legalPageUrl(lang: string): string {
  return (legalPageUrls as Record<string, string>)[lang] ?? legalPageUrls.en;
}
