import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { PREF_LANG, localPrefs } from "../ipc/prefs";
import { initialLang, localeOf, type Lang } from "./languages";
import { translator, type TFunction } from "./texts";

export interface I18n {
  /** The current language code. */
  readonly lang: Lang;
  /** Switches the language at once and remembers it. */
  readonly setLang: (code: Lang) => void;
  /** The locale tag for times and numbers. */
  readonly locale: string;
  readonly t: TFunction;
}

const I18nContext = createContext<I18n | null>(null);

export function I18nProvider({ children }: { children?: ReactNode }) {
  // Chosen once per mount; only setLang changes it afterwards.
  const [lang, setLangState] = useState<Lang>(initialLang);

  const setLang = useCallback((code: Lang) => {
    localPrefs.set(PREF_LANG, code);
    setLangState(code);
  }, []);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  // Keeps its identity until the language changes, so consumers re-render only then.
  const value = useMemo<I18n>(
    () => ({ lang, setLang, locale: localeOf(lang), t: translator(lang) }),
    [lang, setLang],
  );

  return <I18nContext value={value}>{children}</I18nContext>;
}

export function useI18n(): I18n {
  const value = useContext(I18nContext);
  if (value === null) throw new Error("useI18n outside I18nProvider");
  return value;
}
