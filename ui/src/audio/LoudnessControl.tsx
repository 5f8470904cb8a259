import { memo, useEffect, useId, useState } from "react";
import { useI18n, type TextKey } from "../i18n";
import { ipc, useAction, type IpcError, type LoudnessStatus } from "../ipc";
import { Switch, classNames } from "../components";
import { gainText, lufsText, signedNumber } from "./format";
import { useLoudnessReadout } from "./useLoudnessReadout";
import { useSliderCommit } from "./useSliderCommit";

const DEFAULTS: LoudnessStatus = { enabled: false, targetLufs: -16, maxGainDb: 12 };
const TOLERANCE = 0.05;

export const loudnessPresets: { lufs: number; label: TextKey; hint?: TextKey }[] = [
  { lufs: -23, label: "loudness.preset.broadcast", hint: "loudness.preset.broadcastHint" },
  { lufs: -16, label: "loudness.preset.online" },
  { lufs: -14, label: "loudness.preset.loud" },
];

export interface LoudnessControlProps {
  loudness: LoudnessStatus | null;
  onError: (error: IpcError | null) => void;
}

export const LoudnessControl = memo(function LoudnessControl({ loudness, onError }: LoudnessControlProps) {
  const { t } = useI18n();
  const ids = useId();
  const settings = loudness ?? DEFAULTS;
  const [target, setTarget] = useState(settings.targetLufs);
  const send = useAction((enabled: boolean, lufs: number) => ipc.setLoudness(enabled, lufs), onError);
  const readout = useLoudnessReadout();

  const commit = (enabled: boolean, v: number) => {
    slider.endDrag();
    if (enabled === settings.enabled && Math.abs(v - settings.targetLufs) < TOLERANCE) return;
    void send.run(enabled, v).then((result) => {
      if (!result.ok) setTarget(settings.targetLufs);
    });
  };
  const slider = useSliderCommit(target, (v) => commit(settings.enabled, v));

  useEffect(() => {
    if (!slider.dragging) setTarget(settings.targetLufs);
    // Only a new target from the snapshot moves the slider, not the end of a drag.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings.targetLufs]);

  return (
    <div className="mt-3 border-t border-border-1 pt-3">
      <label className="flex items-start gap-3">
        <span className="min-w-0 flex-1">
          <span className="block text-[12.5px] font-medium text-fg-1">{t("loudness.title")}</span>
          <span id={`${ids}-hint`} className="block text-[11.5px] leading-snug text-fg-3">
            {t("loudness.hint")}
          </span>
        </span>
        <Switch
          className="mt-0.5"
          checked={settings.enabled}
          disabled={send.busy}
          aria-describedby={`${ids}-hint`}
          onChange={(on) => commit(on, target)}
        />
      </label>
      {settings.enabled && (
        <div className="mt-3">
          <div className="flex items-center justify-between gap-2 text-[12.5px]">
            <label htmlFor={`${ids}-slider`} className="font-medium text-fg-1">
              {t("loudness.target")}
            </label>
            <span className="tabular text-fg-0">{lufsText(target, 0)}</span>
          </div>
          <div role="group" aria-label={t("loudness.presets")} className="mt-2 grid grid-cols-3 gap-1.5">
            {loudnessPresets.map((p) => {
              const pressed = Math.abs(target - p.lufs) < TOLERANCE;
              return (
                <button
                  key={p.lufs}
                  type="button"
                  aria-pressed={pressed}
                  title={p.hint ? t(p.hint) : undefined}
                  onClick={() => {
                    setTarget(p.lufs);
                    commit(true, p.lufs);
                  }}
                  className={classNames(
                    "flex min-w-0 flex-col items-center rounded-md border px-1 py-1 text-[11.5px] transition-colors",
                    pressed
                      ? "border-accent-500 bg-accent-50 text-accent-700"
                      : "border-border-1 bg-surface-1 text-fg-1 hover:bg-surface-2",
                  )}
                >
                  <span className="max-w-full truncate font-medium">{t(p.label)}</span>
                  <span className="tabular text-[10.5px] opacity-80">{signedNumber(p.lufs)}</span>
                </button>
              );
            })}
          </div>
          <div className="mt-2 flex items-center gap-2">
            <span className="tabular text-[11px] text-fg-3">{"\u2212"}24</span>
            <input
              id={`${ids}-slider`}
              type="range"
              className="gain min-w-0 flex-1"
              min={-24}
              max={-9}
              step={1}
              value={target}
              aria-valuetext={lufsText(target, 0)}
              onChange={(e) => setTarget(Number(e.target.value))}
              {...slider.handlers}
            />
            <span className="tabular text-[11px] text-fg-3">{"\u2212"}9</span>
          </div>
        </div>
      )}
      <div className="mt-2 flex flex-wrap items-center gap-x-4 gap-y-1 text-[11.5px] text-fg-3">
        <span title={t("loudness.nowHint")}>
          {t("loudness.now")}{" "}
          {readout.lufs === null ? (
            <>
              <span aria-hidden="true" className="text-fg-1">
                —
              </span>
              <span className="sr-only">{t("loudness.noReading")}</span>
            </>
          ) : (
            <span className="tabular text-fg-1">{lufsText(readout.lufs, 1)}</span>
          )}
        </span>
        {settings.enabled && (
          <span title={t("loudness.gainHint")}>
            {t("loudness.gain")} <span className="tabular text-fg-1">{gainText(readout.gainDb)}</span>
          </span>
        )}
      </div>
    </div>
  );
});
