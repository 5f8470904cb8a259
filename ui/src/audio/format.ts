// Number formats of the audio controls. Negative numbers take the true minus sign.
const MINUS = "\u2212";

/** A gain in dB with its sign: +3.5 dB, −12.0 dB, 0.0 dB. */
export function gainText(db: number): string {
  const rounded = Math.round(db * 10) / 10;
  const sign = rounded > 0 ? "+" : rounded < 0 ? MINUS : "";
  return `${sign}${Math.abs(rounded).toFixed(1)} dB`;
}

/** A loudness in LUFS, minus only for negative values. */
export function lufsText(lufs: number, decimals: 0 | 1): string {
  const factor = decimals === 0 ? 1 : 10;
  const rounded = Math.round(lufs * factor) / factor;
  return `${rounded < 0 ? MINUS : ""}${Math.abs(rounded).toFixed(decimals)} LUFS`;
}

/** A number without unit, minus only for negative values (−23). */
export function signedNumber(value: number): string {
  return `${value < 0 ? MINUS : ""}${Math.abs(value)}`;
}

/** The limiter's gain reduction, shown as a cut: −3.2 dB, or 0.0 dB when it hardly acts. */
export function reductionText(db: number): string {
  return `${db > 0.05 ? MINUS : ""}${Math.max(0, db).toFixed(1)} dB`;
}

/** The sample rate suffix of a sound card: " · 48.0 kHz". */
export function sampleRateText(hz: number): string {
  return ` · ${(hz / 1000).toFixed(1)} kHz`;
}
