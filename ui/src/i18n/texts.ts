import type { IpcError } from "../ipc/types";
import { TABLES, en, type TextKey, type TextTable } from "./tables";
import { isLang, type Lang } from "./languages";

/** Named values for the placeholders of a text. */
export type TextValues = Readonly<Record<string, unknown>>;

/** The text lookup of one language. */
export type TFunction = (key: TextKey, values?: TextValues) => string;

const hasOwn = (record: object, key: string): boolean =>
  Object.prototype.hasOwnProperty.call(record, key);

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/** The names of the placeholders of a text, in order of appearance. */
export function placeholdersOf(text: string): string[] {
  return Array.from(text.matchAll(PLACEHOLDER), (m) => m[1]);
}

/**
 * Fills each `{name}` whose name is a key of `values` with that value as text
 * (null reads "null"); other placeholders stay as written, braces included.
 */
export function interpolate(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    hasOwn(values, name) ? String(values[name]) : whole,
  );
}

// Own keys only: a key such as "constructor" must not find Object's prototype.
function lookup(table: TextTable, key: string): string | undefined {
  return hasOwn(table, key) ? (table as Record<string, string>)[key] : undefined;
}

const translators = new Map<string, TFunction>();

/**
 * The text lookup for a language: its own text, else English, else the key
 * itself. One function per language, so its identity changes exactly when the
 * language does.
 */
export function translator(lang: Lang): TFunction {
  let t = translators.get(lang);
  if (!t) {
    const table: TextTable = isLang(lang) ? TABLES[lang] : en;
    t = (key, values) => interpolate(lookup(table, key) ?? lookup(en, key) ?? key, values);
    translators.set(lang, t);
  }
  return t;
}

/** `prefix.code` when the English table has that key, else null. */
export function textKey(prefix: string, code: string): TextKey | null {
  const key = `${prefix}.${code}`;
  return hasOwn(en, key) ? (key as TextKey) : null;
}

/** Where the text of an error code may live, in order of preference. */
export const ERROR_TEXT_PREFIXES = [
  "errors",
  "standalone.errors",
  "usage.errors",
  "release.errors",
  "channel.errors",
] as const;

type ErrorLike = Pick<IpcError, "code"> & { readonly detail?: string | null };

/** The text of a failure; unknown codes read "Something went wrong: " and the detail or code. */
export function errorText(t: TFunction, error: ErrorLike): string {
  const detail = error.detail ?? "";
  for (const prefix of ERROR_TEXT_PREFIXES) {
    const key = textKey(prefix, error.code);
    if (key) return t(key, { detail });
  }
  return t("errors.other", { detail: detail !== "" ? detail : error.code });
}

/** The sentence for a go-on-air blocker; the code itself when no table knows it. */
export function blockerText(t: TFunction, code: string): string {
  const key = textKey("blocker", code) ?? textKey("standalone.blocker", code);
  return key ? t(key) : code;
}

export interface Diagnosis {
  title: string;
  check: string;
}

/** What a connection failure means and what to check, or null when there is no diagnosis. */
export function diagnosisText(t: TFunction, code: string | null | undefined): Diagnosis | null {
  if (code === null || code === undefined) return null;
  const title = textKey("standalone.diag", `${code}.title`);
  const check = textKey("standalone.diag", `${code}.check`);
  return title && check ? { title: t(title), check: t(check) } : null;
}

/** The text of a snapshot warning; its own detail when no table knows the code. */
export function warningText(t: TFunction, warning: { readonly code: string; readonly detail: string }): string {
  const key = textKey("warnings", warning.code);
  return key ? t(key) : warning.detail;
}

/**
 * Why a stream output failed: the failure text of its code, else that code's
 * diagnosis title, else the output's own error message ("" when it has none).
 */
export function sinkErrorText(
  t: TFunction,
  sink: { readonly errorCode?: string | null; readonly error?: string | null },
): string {
  if (sink.errorCode) {
    const key =
      textKey("sinkErrors", sink.errorCode) ?? textKey("standalone.diag", `${sink.errorCode}.title`);
    if (key) return t(key);
  }
  return sink.error ?? "";
}
