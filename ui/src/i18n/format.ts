// Times arrive as RFC 3339 texts (the snapshot's and the cloud status's time
// fields). Only texts that start like an ISO 8601 date are read: the engine's
// own parser would otherwise take "1" for the year 2001.
const ISO_DATE = /^\d{4}-\d{2}-\d{2}/;

/** Epoch milliseconds of an ISO 8601 time text, or null when it is absent or unreadable. */
export function parseTime(time: string | null | undefined): number | null {
  if (typeof time !== "string" || !ISO_DATE.test(time.trim())) return null;
  const ms = Date.parse(time.trim());
  return Number.isNaN(ms) ? null : ms;
}

const FALLBACK_LOCALE = "en-GB";
const formatters = new Map<string, Intl.DateTimeFormat | Intl.RelativeTimeFormat>();

function cached<F extends Intl.DateTimeFormat | Intl.RelativeTimeFormat>(
  id: string,
  locale: string,
  make: (locale: string) => F,
): F {
  const cacheKey = `${id}|${locale}`;
  let formatter = formatters.get(cacheKey) as F | undefined;
  if (!formatter) {
    try {
      formatter = make(locale);
    } catch {
      // A malformed locale tag must not take a screen down.
      formatter = make(FALLBACK_LOCALE);
    }
    formatters.set(cacheKey, formatter);
  }
  return formatter;
}

const timeOfDay = (locale: string) =>
  cached("time", locale, (l) => new Intl.DateTimeFormat(l, { hour: "2-digit", minute: "2-digit" }));

const dayAndTime = (locale: string) =>
  cached(
    "day",
    locale,
    (l) =>
      new Intl.DateTimeFormat(l, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" }),
  );

const relative = (locale: string) =>
  cached("relative", locale, (l) => new Intl.RelativeTimeFormat(l, { numeric: "auto", style: "short" }));

function sameLocalDay(a: Date, b: Date): boolean {
  return (
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
  );
}

/**
 * Hour and minute for a time on the current local day, else also the day and
 * the short month; "" for an absent or unreadable time.
 */
export function formatClockTime(
  time: string | null | undefined,
  locale: string,
  now: number = Date.now(),
): string {
  const ms = parseTime(time);
  if (ms === null) return "";
  const date = new Date(ms);
  const formatter = sameLocalDay(date, new Date(now)) ? timeOfDay(locale) : dayAndTime(locale);
  return formatter.format(date);
}

/**
 * The time relative to `now` in the locale's short wording ("2 min ago",
 * "yesterday", "now"); "" for an absent or unreadable time. Rounding takes
 * halves towards positive infinity, as Math.round does.
 */
export function formatRelativeTime(
  time: string | null | undefined,
  locale: string,
  now: number = Date.now(),
): string {
  const ms = parseTime(time);
  if (ms === null) return "";
  const s = Math.round((ms - now) / 1000);
  const abs = Math.abs(s);
  const formatter = relative(locale);
  if (abs < 60) return formatter.format(s, "second");
  if (abs < 3_600) return formatter.format(Math.round(s / 60), "minute");
  if (abs < 86_400) return formatter.format(Math.round(s / 3_600), "hour");
  return formatter.format(Math.round(s / 86_400), "day");
}
