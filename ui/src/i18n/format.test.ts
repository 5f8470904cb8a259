import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { formatClockTime, formatRelativeTime, parseTime } from "./format";

// A fixed zone with daylight saving (UTC+2 in May) so that "today" and the
// shown hours depend on the local calendar, not on UTC.
process.env.TZ = "Europe/Madrid";

// 2024-05-10 12:00 in Madrid.
const NOW = Date.parse("2024-05-10T10:00:00Z");
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

beforeAll(() => {
  // Fail loudly rather than test the wrong zone.
  expect(new Date(NOW).getTimezoneOffset()).toBe(-120);
  expect(new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit" }).format(NOW)).toBe("12:00");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("parseTime", () => {
  test.each([
    ["2024-05-10T07:05:00Z", Date.parse("2024-05-10T07:05:00Z")],
    ["2024-05-10T07:05:00.123456789Z", Date.parse("2024-05-10T07:05:00.123Z")],
    ["2024-05-10T09:05:00+02:00", Date.parse("2024-05-10T07:05:00Z")],
    ["1", null],
    ["May 10, 2024", null],
    ["soon", null],
    ["", null],
    [null, null],
    [undefined, null],
  ])("%j", (text, expected) => {
    expect(parseTime(text)).toBe(expected);
  });
});

describe("formatClockTime", () => {
  test.each([
    // Earlier today: hour and minute only.
    ["2024-05-10T07:05:00Z", "en-GB", "09:05"],
    ["2024-05-10T09:05:00+02:00", "en-GB", "09:05"],
    ["2024-05-10T07:05:00.123456789Z", "es-ES", "09:05"],
    // Just after local midnight is today although it is still yesterday in UTC.
    ["2024-05-09T22:30:00Z", "en-GB", "00:30"],
    // Yesterday evening, local time: day, month, hour and minute.
    ["2024-05-09T20:30:00Z", "en-GB", "9 May, 22:30"],
    ["not a time", "en-GB", ""],
    ["", "en-GB", ""],
    [null, "en-GB", ""],
  ])("%j in %s", (time, locale, expected) => {
    expect(formatClockTime(time, locale, NOW)).toBe(expected);
  });

  test.each([
    ["ca-ES", /^9 de maig.*22:30$/],
    ["es-ES", /^9 may.*22:30$/],
  ])("another day in %s names the month in that language", (locale, expected) => {
    expect(formatClockTime("2024-05-09T20:30:00Z", locale, NOW)).toMatch(expected);
  });

  test("uses the current time by default", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    expect(formatClockTime("2024-05-10T07:05:00Z", "en-GB")).toBe("09:05");
    vi.setSystemTime(NOW + 24 * 3_600_000);
    expect(formatClockTime("2024-05-10T07:05:00Z", "en-GB")).toBe("10 May, 09:05");
  });
});

describe("formatRelativeTime", () => {
  test.each([
    [0, "en-GB", "now"],
    [59, "en-GB", "59 sec ago"],
    // -59.5 s rounds up to -59 s, -59.6 s to -60 s, which is a minute.
    [59.5, "en-GB", "59 sec ago"],
    [59.6, "en-GB", "1 min ago"],
    // -1.5 min rounds towards positive infinity: one minute.
    [90, "en-GB", "1 min ago"],
    [30 * 60, "en-GB", "30 min ago"],
    [2.5 * 3_600, "en-GB", "2 hr ago"],
    [36 * 3_600, "en-GB", "yesterday"],
    [3 * 86_400, "en-GB", "3 days ago"],
    [-90, "en-GB", "in 2 min"],
    [0, "ca-ES", "ara"],
    [36 * 3_600, "ca-ES", "ahir"],
    [0, "es-ES", "ahora"],
    [36 * 3_600, "es-ES", "ayer"],
  ])("%s s ago in %s", (seconds, locale, expected) => {
    expect(formatRelativeTime(ago(seconds), locale, NOW)).toBe(expected);
  });

  test.each([null, undefined, "", "yesterday"])("%j gives the empty text", (time) => {
    expect(formatRelativeTime(time, "en-GB", NOW)).toBe("");
  });

  test("uses the current time by default", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    expect(formatRelativeTime(ago(120), "en-GB")).toBe("2 min ago");
  });

  test("a malformed locale tag falls back instead of throwing", () => {
    expect(formatRelativeTime(ago(0), "not a locale!", NOW)).toBe("now");
  });
});
