import { memo, useEffect, useId, useRef, useState } from "react";
import { Badge, Button } from "../components";
import { useI18n } from "../i18n";
import { ipc, useAction, type IpcError } from "../ipc";
import { gainText } from "./format";
import { useSliderCommit } from "./useSliderCommit";

const TOLERANCE = 0.05;
export const GAIN_PENDING_MS = 30_000;

export interface GainControlProps {
  gainDb: number;
  /** The backend's desired state is applied (no newer revision waits). */
  synced: boolean;
  onError: (error: IpcError | null) => void;
}

/** Whether a pending gain is what the snapshot now reports, with nothing waiting. */
export function gainConfirmed(pending: number | null, gainDb: number, synced: boolean): boolean {
  return pending !== null && Math.abs(pending - gainDb) < TOLERANCE && synced;
}

export const GainControl = memo(function GainControl({ gainDb, synced, onError }: GainControlProps) {
  const { t } = useI18n();
  const hintId = useId();
  const [value, setValue] = useState(gainDb);
  const [pending, setPending] = useState<{ value: number; at: number } | null>(null);
  const send = useAction((db: number) => ipc.setGainDb(db), onError);
  // 0 dB stays off once the gain is back at 0: the keyboard goes on to the slider.
  const sliderRef = useRef<HTMLInputElement>(null);
  const gainRef = useRef(gainDb);
  gainRef.current = gainDb;

  const confirmed = gainConfirmed(pending?.value ?? null, gainDb, synced);
  const shownPending = pending !== null && !confirmed;

  // Read synchronously: two commit points can fire before the next render.
  const pendingRef = useRef(pending);
  pendingRef.current = pending;

  const commit = (v: number) => {
    slider.endDrag();
    const reference = pendingRef.current?.value ?? gainDb;
    if (Math.abs(v - reference) < TOLERANCE) return;
    const entry = { value: v, at: Date.now() };
    pendingRef.current = entry;
    setPending(entry);
    void send.run(v).then((result) => {
      if (!result.ok) {
        setPending((p) => (p === entry ? null : p));
        setValue(gainRef.current);
      }
    });
  };
  const slider = useSliderCommit(value, commit);

  // Confirmed: the pending value has done its job.
  useEffect(() => {
    if (confirmed) setPending(null);
  }, [confirmed]);

  // A pending value that nobody confirms gives way after 30 s.
  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(
      () => setPending((p) => (p === pending ? null : p)),
      Math.max(0, pending.at + GAIN_PENDING_MS - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [pending]);

  // Follow the snapshot while the user is not holding a value of their own.
  useEffect(() => {
    if (!slider.dragging && pending === null) setValue(gainDb);
  }, [gainDb, pending, slider.dragging]);

  return (
    <div className="mt-3 border-t border-border-1 pt-3">
      <div className="flex items-center gap-2">
        <label htmlFor={`${hintId}-slider`} className="text-[12.5px] font-medium text-fg-1">
          {t("gain.title")}
        </label>
        <span className="flex-1" />
        {shownPending && (
          <Badge tone="warning" title={t("gain.pendingHint")}>
            {t("gain.pending")}
          </Badge>
        )}
        <span className="tabular w-16 text-right text-[12.5px] text-fg-0">{gainText(value)}</span>
      </div>
      <div className="mt-2 flex items-center gap-2">
        <span className="tabular text-[11px] text-fg-3">{"\u2212"}30</span>
        <input
          ref={sliderRef}
          id={`${hintId}-slider`}
          type="range"
          className="gain min-w-0 flex-1"
          min={-30}
          max={20}
          step={0.5}
          value={value}
          aria-valuetext={gainText(value)}
          aria-describedby={shownPending ? hintId : undefined}
          onChange={(e) => setValue(Number(e.target.value))}
          {...slider.handlers}
        />
        <span className="tabular text-[11px] text-fg-3">+20</span>
        <Button
          size="sm"
          variant="ghost"
          title={t("gain.reset")}
          disabled={value === 0 && pending === null}
          focusWhenOff={sliderRef}
          onClick={() => {
            setValue(0);
            commit(0);
          }}
        >
          0 dB
        </Button>
      </div>
      {shownPending && (
        <span id={hintId} className="sr-only">
          {t("gain.pendingHint")}
        </span>
      )}
    </div>
  );
});
