import { PREF_RELEASE_LATER, localPrefs } from "../ipc/prefs";
import type { ReleaseNotice } from "../ipc";

/** How long "Later" keeps one version's notice away. */
export const RELEASE_LATER_MS = 259_200_000;

/** Whether the user put off this version's notice less than three days ago. */
export function isReleaseDeferred(version: string, now: number = Date.now()): boolean {
  const record = localPrefs.get(PREF_RELEASE_LATER) ?? "";
  const bar = record.indexOf("|");
  if (bar < 0) return false;
  if (record.slice(0, bar) !== version) return false;
  const timeText = record.slice(bar + 1);
  if (timeText.trim() === "") return false;
  const at = Number(timeText);
  if (!Number.isFinite(at)) return false;
  return now - at < RELEASE_LATER_MS;
}

/** Remembers that the user put off this version's notice now. */
export function deferRelease(version: string, now: number = Date.now()): void {
  localPrefs.set(PREF_RELEASE_LATER, `${version}|${now}`);
}

/** The download page for the language, else the English one, else any; null when there is none. */
export function releaseUrlFor(notice: ReleaseNotice, lang: string): string | null {
  const urls = notice.url ?? {};
  return urls[lang] ?? urls.en ?? Object.values(urls)[0] ?? null;
}
