import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { Levels } from "../ipc";
import { installFakeBridge } from "../testing/fixtures";
import { LevelMeters } from "./LevelMeters";

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance", "requestAnimationFrame", "cancelAnimationFrame"],
  });
  localStorage.setItem("kestrun-broadcaster.lang", "en");
});
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  vi.useRealTimers();
  localStorage.clear();
});

const levels = (rms: number, peak: number): Levels => ({
  rmsDb: [rms, rms],
  peakDb: [peak, peak],
  gainReductionDb: 0,
  loudnessLufs: null,
  agcGainDb: 0,
});

async function renderMeters() {
  const bridge = installFakeBridge();
  const frames = vi.spyOn(window, "requestAnimationFrame");
  const view = render(
    <I18nProvider>
      <LevelMeters active />
    </I18nProvider>,
  );
  // The subscription is registered asynchronously.
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  expect(bridge.listening("levels")).toBe(1);
  // The part of each bar that covers the colour zones above the peak.
  const covers = () => [...view.container.querySelectorAll<HTMLElement>(".right-0.bg-meter-track")];
  return { bridge, frames, covers };
}

describe("LevelMeters", () => {
  it("steps when levels arrive and at no other pace, then falls to rest and stops", async () => {
    const { bridge, frames, covers } = await renderMeters();
    expect(covers()).toHaveLength(2);
    for (let i = 0; i < 20; ++i) {
      act(() => bridge.fire("levels", levels(-20, -6)));
      // The peak rises at once: −6 dB is at 90 % of the scale.
      expect(covers().map((c) => c.style.left)).toEqual(["90%", "90%"]);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(50);
      });
    }
    // Levels stop: the bars fall on their own, stale after a second, and
    // reach the floor.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6_000);
    });
    expect(covers().map((c) => c.style.left)).toEqual(["0%", "0%"]);
    // At rest nothing is left to run, and no display frame was ever asked for.
    expect(vi.getTimerCount()).toBe(0);
    expect(frames).not.toHaveBeenCalled();
  });

});
