// The meters' animation as a pure step: from the previous state, the last
// levels, when they arrived and the time now, to the next state and what to draw.
import type { Levels } from "../ipc";

export const FLOOR_DB = -60;
const RMS_RISE = 0.6;
const RMS_FALL_DB_S = 18;
const PEAK_FALL_DB_S = 26;
const HOLD_MS = 1_200;
const HOLD_FALL_DB_S = 20;
const STALE_MS = 1_000;
const MAX_STEP_S = 0.1;
const GR_FALL_DB_S = 10;
export const SIGNAL_DB = -59;
export const GR_FULL_SCALE_DB = 12;

export interface ChannelState {
  rms: number;
  peak: number;
  hold: number;
  holdAt: number;
}

export interface MeterState {
  channels: [ChannelState, ChannelState];
  gr: number;
  /** Time of the previous frame, ms; null before the first. */
  at: number | null;
}

export interface MeterFrame {
  state: MeterState;
  /** Per channel, in percent of the scale: RMS, peak and hold positions. */
  bars: { rms: number; peak: number; hold: number; holdHot: boolean }[];
  /** Width of the gain-reduction fill in percent. */
  grPercent: number;
  signal: boolean;
  /** True when nothing moves any more and the loop may sleep. */
  idle: boolean;
}

const channel0 = (): ChannelState => ({ rms: FLOOR_DB, peak: FLOOR_DB, hold: FLOOR_DB, holdAt: 0 });

export function initialMeterState(): MeterState {
  return { channels: [channel0(), channel0()], gr: 0, at: null };
}

/** Position of a level on the scale in percent, 0..100, to 0.1. */
export function meterPosition(db: number): number {
  const p = ((db - FLOOR_DB) / -FLOOR_DB) * 100;
  return Math.round(Math.min(100, Math.max(0, p)) * 10) / 10;
}

export function meterStep(prev: MeterState, levels: Levels | null, arrivedAt: number, now: number): MeterFrame {
  const dt = prev.at === null ? 0 : Math.min(MAX_STEP_S, Math.max(0, (now - prev.at) / 1000));
  const stale = levels === null || now - arrivedAt > STALE_MS;
  const channels = prev.channels.map((c, i): ChannelState => {
    const rmsTarget = stale ? FLOOR_DB : (levels!.rmsDb[i] ?? FLOOR_DB);
    const peakTarget = stale ? FLOOR_DB : (levels!.peakDb[i] ?? FLOOR_DB);
    const rms = rmsTarget > c.rms ? c.rms + (rmsTarget - c.rms) * RMS_RISE : Math.max(rmsTarget, c.rms - RMS_FALL_DB_S * dt);
    const peak = peakTarget > c.peak ? peakTarget : Math.max(peakTarget, c.peak - PEAK_FALL_DB_S * dt);
    let hold = c.hold;
    let holdAt = c.holdAt;
    if (peak >= hold) {
      hold = peak;
      holdAt = now;
    } else if (now - holdAt > HOLD_MS) {
      hold = Math.max(peak, hold - HOLD_FALL_DB_S * dt);
    }
    return { rms, peak, hold, holdAt };
  }) as [ChannelState, ChannelState];
  const grTarget = stale ? 0 : Math.max(0, levels!.gainReductionDb ?? 0);
  const gr = grTarget > prev.gr ? grTarget : Math.max(grTarget, prev.gr - GR_FALL_DB_S * dt);
  const bars = channels.map((c) => {
    const peak = meterPosition(c.peak);
    return { rms: Math.min(meterPosition(c.rms), peak), peak, hold: meterPosition(c.hold), holdHot: c.hold > -3 };
  });
  const idle =
    stale && gr <= 0 && channels.every((c) => c.rms <= FLOOR_DB && c.peak <= FLOOR_DB && c.hold <= FLOOR_DB);
  return {
    state: { channels, gr, at: now },
    bars,
    grPercent: Math.min(100, (gr / GR_FULL_SCALE_DB) * 100),
    signal: channels.some((c) => c.peak > SIGNAL_DB),
    idle,
  };
}
