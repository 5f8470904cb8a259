import { act, cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridgeForTesting } from "../ipc/client";
import { installFakeBridge } from "../testing/fixtures";
import { OWN_STEP_MS, PULSE_MS, pulseAt, useOnAirPulse } from "./onAirPulse";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
});
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function Dot({ active }: { active: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  useOnAirPulse(ref, active);
  return <span ref={ref} data-testid="dot" />;
}

async function renderDot(active: boolean) {
  const bridge = installFakeBridge();
  const view = render(<Dot active={active} />);
  // The subscription is registered asynchronously.
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  const dot = view.getByTestId("dot");
  const ring = () => [dot.style.getPropertyValue("--pulse-scale"), dot.style.getPropertyValue("--pulse-opacity")];
  return { bridge, view, ring };
}

describe("pulseAt", () => {
  it.each([
    [0, 1, 1],
    [PULSE_MS / 4, 1.20835, 0.5],
    [PULSE_MS / 2, 1.4167, 0],
    [(PULSE_MS * 3) / 4, 1.20835, 0.5],
    [PULSE_MS, 1, 1],
    [PULSE_MS * 5 + PULSE_MS / 2, 1.4167, 0],
  ])("at %d ms the ring is scaled %d with opacity %d", (ms, scale, opacity) => {
    const got = pulseAt(ms);
    expect(got.scale).toBeCloseTo(scale, 4);
    expect(got.opacity).toBeCloseTo(opacity, 4);
  });
});

describe("useOnAirPulse", () => {
  it("moves the ring on each levels event, and on its own only when none come", async () => {
    const { bridge, ring } = await renderDot(true);
    expect(bridge.listening("levels")).toBe(1);
    expect(ring()).toEqual(["1.000", "1.00"]);
    const timers = vi.getTimerCount();

    // Levels every 50 ms: the ring follows them, and no timer of its own fires.
    const seen = new Set<string>();
    for (let i = 0; i < 16; ++i) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(50);
      });
      act(() => bridge.fire("levels", {}));
      seen.add(ring().join(" "));
    }
    expect(seen.size).toBe(16); // a new place at each event: 800 ms, half a pulse
    expect(ring()[0]).toBe("1.417"); // at its widest
    expect(vi.getTimerCount()).toBe(timers); // one pending step, re-armed, never more

    // Levels stop: it goes on at its own pace.
    const before = ring().join(" ");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(OWN_STEP_MS);
    });
    expect(ring().join(" ")).not.toBe(before);
  });

  it("leaves the ring at rest and listens to nothing when inactive or for reduced motion", async () => {
    const inactive = await renderDot(false);
    expect(inactive.bridge.listening("levels")).toBe(0);
    expect(inactive.ring()).toEqual(["", ""]);
    expect(vi.getTimerCount()).toBe(0);
    cleanup();

    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query.includes("reduce") }));
    const still = await renderDot(true);
    expect(still.bridge.listening("levels")).toBe(0);
    expect(still.ring()).toEqual(["", ""]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops and clears the ring when it ends", async () => {
    const { bridge, view, ring } = await renderDot(true);
    act(() => bridge.fire("levels", {}));
    view.rerender(<Dot active={false} />);
    expect(bridge.listening("levels")).toBe(0);
    expect(ring()).toEqual(["", ""]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
