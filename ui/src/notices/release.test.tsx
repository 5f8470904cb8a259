import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { ReleaseNotice } from "../ipc";
import { installFakeBridge, refusal } from "../testing/fixtures";
import { ReleaseBanner } from "./ReleaseBanner";
import { RELEASE_LATER_MS, isReleaseDeferred, releaseUrlFor } from "./release";

const KEY = "kestrun-broadcaster.release-later";
const NOW = 1_700_000_000_000;

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
});

describe("isReleaseDeferred", () => {
  it.each<[string | null, string, boolean]>([
    [null, "0.5.0", false],
    [`0.5.0|${NOW}`, "0.5.0", true],
    [`0.5.0|${NOW - RELEASE_LATER_MS + 1}`, "0.5.0", true],
    [`0.5.0|${NOW - RELEASE_LATER_MS}`, "0.5.0", false],
    [`0.5.0|${NOW - RELEASE_LATER_MS - 1}`, "0.5.0", false],
    [`0.5.0|${NOW}`, "0.5.1", false],
    ["0.5.0", "0.5.0", false],
    ["0.5.0|", "0.5.0", false],
    ["0.5.0|soon", "0.5.0", false],
    [`|${NOW}`, "", true],
  ])("record %j for %s: %s", (record, version, deferred) => {
    if (record !== null) localStorage.setItem(KEY, record);
    expect(isReleaseDeferred(version, NOW)).toBe(deferred);
  });
});

const notice = (url: Record<string, string>): ReleaseNotice => ({ version: "0.5.0", currentVersion: "0.4.0", url });

describe("releaseUrlFor", () => {
  it.each<[Record<string, string>, string, string | null]>([
    [{ en: "E", ca: "C" }, "ca", "C"],
    [{ en: "E", ca: "C" }, "es", "E"],
    [{ ca: "C" }, "en", "C"],
    [{}, "en", null],
  ])("%j in %s → %s", (url, lang, expected) => {
    expect(releaseUrlFor(notice(url), lang)).toBe(expected);
  });
});

describe("ReleaseBanner", () => {
  it("puts the notice off for this version and shows the page's address when the browser cannot open", async () => {
    installFakeBridge({
      open_release_page: () => {
        throw refusal("open_failed", "no browser");
      },
    });
    const n = notice({ en: "https://kestrun.example/en/" });
    render(
      <I18nProvider>
        <ReleaseBanner notice={n} />
      </I18nProvider>,
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download" })));
    expect(screen.getByText("https://kestrun.example/en/")).toBeTruthy();
    const before = Date.now();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByText(/is available/)).toBeNull();
    const [version, at] = localStorage.getItem(KEY)!.split("|");
    expect(version).toBe("0.5.0");
    expect(Number(at)).toBeGreaterThanOrEqual(before);
  });

  it("ignores a put-off and offers no Later where it is not allowed", () => {
    installFakeBridge();
    localStorage.setItem(KEY, `0.5.0|${Date.now()}`);
    render(
      <I18nProvider>
        <ReleaseBanner notice={notice({ en: "u" })} allowLater={false} />
        <ReleaseBanner notice={notice({ en: "u" })} />
      </I18nProvider>,
    );
    expect(screen.getAllByText("Kestrun Broadcaster 0.5.0 is available")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
  });
});
