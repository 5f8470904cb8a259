import { useEffect, useRef, useState } from "react";
import { deferUnlisten, ipcEvents } from "../ipc";

export const READOUT_SAMPLE_MS = 250;
export const READOUT_FRESH_MS = 1_500;

export interface LoudnessReadout {
  lufs: number | null;
  gainDb: number;
}

/** The leveller's reading, sampled four times a second so the page does not render per event. */
export function useLoudnessReadout(): LoudnessReadout {
  const [readout, setReadout] = useState<LoudnessReadout>({ lufs: null, gainDb: 0 });
  const last = useRef<{ lufs: number | null; gainDb: number; at: number } | null>(null);
  useEffect(() => {
    const stop = deferUnlisten(
      ipcEvents.levels((levels) => {
        last.current = { lufs: levels.loudnessLufs ?? null, gainDb: levels.agcGainDb ?? 0, at: Date.now() };
      }),
    );
    const timer = setInterval(() => {
      const l = last.current;
      const fresh = l !== null && Date.now() - l.at < READOUT_FRESH_MS;
      const next = fresh ? { lufs: l.lufs, gainDb: l.gainDb } : { lufs: null, gainDb: 0 };
      setReadout((cur) => (cur.lufs === next.lufs && cur.gainDb === next.gainDb ? cur : next));
    }, READOUT_SAMPLE_MS);
    return () => {
      clearInterval(timer);
      stop();
    };
  }, []);
  return readout;
}
