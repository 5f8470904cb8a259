import { useEffect, type RefObject } from "react";
import { deferUnlisten, ipcEvents } from "../ipc";

/** One pulse of the on-air ring: it grows while it fades out, then comes back. */
export const PULSE_MS = 1600;
/** The ring's widest: a disk 4 px wider than the dot on each side, scaled out to 9 px. */
const WIDEST = 1.4167;
/** While no levels arrive, the ring moves on its own at this pace. */
export const OWN_STEP_MS = 100;

/** The ring's scale and opacity `ms` into the pulse. */
export function pulseAt(ms: number): { scale: number; opacity: number } {
  const phase = (((ms % PULSE_MS) + PULSE_MS) % PULSE_MS) / PULSE_MS;
  const out = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
  return { scale: 1 + (WIDEST - 1) * out, opacity: 1 - out };
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/**
 * Pulses the ring (the element's `::before`, through `--pulse-scale` and
 * `--pulse-opacity`) while `active`.
 *
 * Without a GPU every change of the page is a repaint, and the fixed cost of
 * one (the web process's update and its hand-over to the window) outweighs
 * its pixels. So the ring moves when the meters do, on the same "levels"
 * event: the browser paints both in one update. With no levels it moves on
 * its own, never while the page is hidden; for reduced motion it stays still.
 */
export function useOnAirPulse(ref: RefObject<HTMLElement | null>, active: boolean): void {
  useEffect(() => {
    const el = ref.current;
    if (!active || !el || reducedMotion()) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let alive = true;
    const step = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (!alive) return;
      const { scale, opacity } = pulseAt(performance.now());
      el.style.setProperty("--pulse-scale", scale.toFixed(3));
      el.style.setProperty("--pulse-opacity", opacity.toFixed(2));
      if (!document.hidden) timer = setTimeout(step, OWN_STEP_MS);
    };
    const stop = deferUnlisten(ipcEvents.levels(step));
    document.addEventListener("visibilitychange", step);
    step();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
      document.removeEventListener("visibilitychange", step);
      stop();
      el.style.removeProperty("--pulse-scale");
      el.style.removeProperty("--pulse-opacity");
    };
  }, [ref, active]);
}
