import { memo, useEffect, useRef } from "react";
import { useI18n } from "../i18n";
import { ipcEvents, deferUnlisten, type Levels } from "../ipc";
import { initialMeterState, meterStep, type MeterState } from "./meter";
import { reductionText } from "./format";

// Colour zones: success to 76 %, warning 84–92 %, error from 96 %, blended between.
const ZONES =
  "linear-gradient(to right, var(--color-success-500) 0%, var(--color-success-500) 76%, " +
  "var(--color-warning-500) 84%, var(--color-warning-500) 92%, var(--color-error-500) 96%, var(--color-error-500) 100%)";

const TICKS: { label: string; at: number }[] = [
  { label: "\u221248", at: 20 },
  { label: "\u221236", at: 40 },
  { label: "\u221224", at: 60 },
  { label: "\u221212", at: 80 },
  { label: "\u22126", at: 90 },
  { label: "0", at: 100 },
];

// The pace of the meters' fall while no levels arrive: a little slower than
// the levels' own (at most one every 50 ms), so that a step is due only when
// an event is late.
const FALL_STEP_MS = 75;

interface BarRefs {
  cover: HTMLDivElement | null;
  dim: HTMLDivElement | null;
  hold: HTMLDivElement | null;
}

/** Writes a style value only when it differs from what was written last. */
function setStyle(el: HTMLElement | null, prop: "left" | "width" | "opacity" | "backgroundColor", value: string, memo: Map<string, string>, key: string) {
  if (!el || memo.get(key) === value) return;
  memo.set(key, value);
  el.style[prop] = value;
}

export interface LevelMetersProps {
  /** The input is delivering; "No signal" shows only then. */
  active: boolean;
}

export const LevelMeters = memo(function LevelMeters({ active }: LevelMetersProps) {
  const { t } = useI18n();
  const bars = useRef<BarRefs[]>([
    { cover: null, dim: null, hold: null },
    { cover: null, dim: null, hold: null },
  ]);
  const grFill = useRef<HTMLDivElement>(null);
  const grText = useRef<HTMLSpanElement>(null);
  const noSignal = useRef<HTMLSpanElement>(null);
  const activeRef = useRef(active);
  const kick = useRef<() => void>(() => undefined);

  useEffect(() => {
    let state: MeterState = initialMeterState();
    let last: Levels | null = null;
    let arrivedAt = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let alive = true;
    const written = new Map<string, string>();

    // One step of the meters at the time now; true once nothing moves any more.
    const draw = (): boolean => {
      const out = meterStep(state, last, arrivedAt, performance.now());
      state = out.state;
      out.bars.forEach((b, i) => {
        const r = bars.current[i];
        setStyle(r.cover, "left", `${b.peak}%`, written, `c${i}`);
        setStyle(r.dim, "left", `${b.rms}%`, written, `dl${i}`);
        setStyle(r.dim, "width", `${Math.max(0, b.peak - b.rms)}%`, written, `dw${i}`);
        setStyle(r.hold, "left", `${b.hold}%`, written, `hl${i}`);
        setStyle(r.hold, "opacity", b.hold > 0.5 ? "1" : "0", written, `ho${i}`);
        setStyle(r.hold, "backgroundColor", b.holdHot ? "var(--color-error-500)" : "var(--color-fg-2)", written, `hc${i}`);
      });
      setStyle(grFill.current, "width", `${out.grPercent}%`, written, "gr");
      const grLabel = reductionText(state.gr);
      if (grText.current && written.get("grt") !== grLabel) {
        written.set("grt", grLabel);
        grText.current.textContent = grLabel;
      }
      setStyle(noSignal.current, "opacity", activeRef.current && !out.signal ? "1" : "0", written, "ns");
      return out.idle;
    };
    // The meters step when levels arrive and no oftener: a page that redraws
    // at the display's rate keeps a core busy on a machine without a GPU.
    // While no levels come, they go on falling at about the same pace until
    // they rest at the floor, and then nothing runs at all.
    const step = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      if (!alive) return;
      if (!draw()) timer = setTimeout(step, FALL_STEP_MS);
    };
    kick.current = step;
    const stop = deferUnlisten(
      ipcEvents.levels((levels) => {
        if (!alive) return;
        last = levels;
        arrivedAt = performance.now();
        step();
      }),
    );
    step();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
      kick.current = () => undefined;
      stop();
    };
  }, []);

  // A change of the input's state redraws once, so "No signal" follows at once.
  useEffect(() => {
    activeRef.current = active;
    kick.current();
  }, [active]);

  return (
    <div>
      <div role="img" aria-label={t("levels.title")} className="relative">
        {[t("levels.left"), t("levels.right")].map((label, i) => (
          <div key={i} className="mb-1.5 flex items-center gap-2">
            <span className="w-3 text-[11px] font-medium text-fg-3">{label}</span>
            <div className="relative h-3.5 flex-1 overflow-hidden rounded-sm" style={{ background: ZONES }}>
              <div
                ref={(el) => {
                  bars.current[i].dim = el;
                }}
                className="absolute inset-y-0 bg-meter-track opacity-55"
                style={{ left: "0%", width: "0%" }}
              />
              <div
                ref={(el) => {
                  bars.current[i].cover = el;
                }}
                className="absolute inset-y-0 right-0 bg-meter-track"
                style={{ left: "0%" }}
              />
              <div
                ref={(el) => {
                  bars.current[i].hold = el;
                }}
                className="absolute inset-y-0 w-0.5 -translate-x-full"
                style={{ left: "0%", opacity: 0 }}
              />
            </div>
          </div>
        ))}
        <div className="relative ml-5 h-3.5 text-[10px] text-fg-3 tabular">
          {TICKS.map((tick) => (
            <span
              key={tick.at}
              className={tick.at === 100 ? "absolute -translate-x-full" : "absolute -translate-x-1/2"}
              style={{ left: `${tick.at}%` }}
            >
              {tick.label}
            </span>
          ))}
        </div>
        <span
          ref={noSignal}
          className="pointer-events-none absolute inset-x-5 top-0 flex h-9 items-center justify-center text-[11.5px] font-medium text-fg-2 transition-opacity"
          style={{ opacity: 0 }}
        >
          <span className="rounded-sm bg-surface-1 px-1.5 py-px">{t("levels.noSignal")}</span>
        </span>
      </div>
      <div className="mt-2 flex items-center gap-2 text-[11.5px] text-fg-3">
        <span className="shrink-0">{t("levels.limiter")}</span>
        <div className="relative h-1.5 flex-1 overflow-hidden rounded-full bg-meter-track">
          <div ref={grFill} className="absolute inset-y-0 right-0 bg-warning-500" style={{ width: "0%" }} />
        </div>
        <span ref={grText} className="w-14 shrink-0 text-right tabular">
          0.0 dB
        </span>
      </div>
    </div>
  );
});
