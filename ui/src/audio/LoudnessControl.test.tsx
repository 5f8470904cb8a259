import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { Levels, LoudnessStatus } from "../ipc";
import { installFakeBridge, refusal } from "../testing/fixtures";
import { LoudnessControl } from "./LoudnessControl";
import { useLoudnessReadout } from "./useLoudnessReadout";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("kestrun-broadcaster.lang", "en");
});
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  vi.useRealTimers();
  localStorage.clear();
});

const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
const ON: LoudnessStatus = { enabled: true, targetLufs: -16, maxGainDb: 12 };

function renderLeveller(loudness: LoudnessStatus | null, handlers = {}) {
  const fake = installFakeBridge({ set_loudness: () => null, ...handlers });
  render(
    <I18nProvider>
      <LoudnessControl loudness={loudness} onError={vi.fn()} />
    </I18nProvider>,
  );
  return fake;
}

describe("LoudnessControl", () => {
  it("sends a preset at once and keeps its target when the switch goes off", async () => {
    const fake = renderLeveller(ON);
    fireEvent.click(screen.getByRole("button", { name: /Loud/ }));
    await flush();
    expect(screen.getByRole("button", { name: /Loud/ }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(fake.callsOf("set_loudness")).toStrictEqual([
      { enabled: true, targetLufs: -14 },
      { enabled: false, targetLufs: -14 },
    ]);
  });

  it("skips a commit that changes nothing and shows the defaults without settings", async () => {
    const fake = renderLeveller(null);
    expect((screen.getByRole("switch") as HTMLInputElement).checked).toBe(false);
    expect(screen.queryByRole("slider")).toBeNull();
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(fake.callsOf("set_loudness")).toStrictEqual([{ enabled: true, targetLufs: -16 }]);
  });

  it("returns the slider to the snapshot's target when the change is refused", async () => {
    renderLeveller(ON, {
      set_loudness: () => {
        throw refusal("invalid_input", "loudness target must be between -24 and -9 LUFS");
      },
    });
    const slider = screen.getByRole("slider") as HTMLInputElement;
    fireEvent.change(slider, { target: { value: "-20" } });
    fireEvent.keyUp(slider, { key: "ArrowLeft" });
    await flush();
    expect(slider.value).toBe("-16");
  });
});

const levels = (lufs: number | null, agc: number): Levels => ({
  rmsDb: [-20, -20],
  peakDb: [-10, -10],
  gainReductionDb: 0,
  loudnessLufs: lufs,
  agcGainDb: agc,
});

describe("useLoudnessReadout", () => {
  it("publishes every 250 ms and falls back to no reading 1.5 s after the last event", async () => {
    const fake = installFakeBridge();
    const { result } = renderHook(() => useLoudnessReadout());
    await flush();
    act(() => fake.fire("levels", levels(-18.4, 2.5)));
    expect(result.current).toStrictEqual({ lufs: null, gainDb: 0 });
    await act(async () => vi.advanceTimersByTimeAsync(250));
    expect(result.current).toStrictEqual({ lufs: -18.4, gainDb: 2.5 });
    await act(async () => vi.advanceTimersByTimeAsync(1_000));
    expect(result.current).toStrictEqual({ lufs: -18.4, gainDb: 2.5 });
    await act(async () => vi.advanceTimersByTimeAsync(250));
    expect(result.current).toStrictEqual({ lufs: null, gainDb: 0 });
  });
});
