import { describe, expect, it } from "vitest";
import { translator } from "../i18n";
import type { InputDeviceInfo, Levels } from "../ipc";
import { captureErrorText, captureKind, captureName } from "./capture";
import { gainText, lufsText, reductionText, sampleRateText, signedNumber } from "./format";
import { inputOptionGroups, selectedInput } from "./InputSelector";
import { initialMeterState, meterPosition, meterStep, type MeterState } from "./meter";

const t = translator("en");

describe("captureErrorText", () => {
  it.each([
    [{ device: "app:VLC", errorCode: "app_not_running" }, "VLC is not running. Open it and the input reconnects on its own."],
    [{ device: "loopback:Speakers", errorCode: "device_unavailable" }, t("capture.lost.loopback", { device: "Speakers" })],
    [{ device: "app:Spotify", errorCode: null }, t("capture.lost.application", { app: "Spotify" })],
    [{ device: "USB Mic", errorCode: "device_unavailable" }, null],
    [{ device: null, errorCode: null }, null],
    [{ device: null, errorCode: "app_not_running" }, t("capture.errors.app_not_running", { app: "" })],
  ])("%j gives %j", (input, expected) => {
    expect(captureErrorText(t, input)).toBe(expected);
  });

  it.each([
    ["loopback:Out", "loopback", "Out"],
    ["app:VLC", "application", "VLC"],
    ["hw:1", "input", "hw:1"],
    ["loopback", "input", "loopback"],
  ])("%s is a %s source named %s", (id, kind, name) => {
    expect(captureKind(id)).toBe(kind);
    expect(captureName(id)).toBe(name);
  });
});

describe("number formats", () => {
  it.each([
    [3.5, "+3.5 dB"],
    [-12, "\u221212.0 dB"],
    [0, "0.0 dB"],
    [-0.02, "0.0 dB"],
  ])("gain %d reads %s", (db, text) => expect(gainText(db)).toBe(text));

  it("writes LUFS, reductions, presets and sample rates with the true minus", () => {
    expect(lufsText(-16, 0)).toBe("\u221216 LUFS");
    expect(lufsText(-18.44, 1)).toBe("\u221218.4 LUFS");
    expect(reductionText(3.2)).toBe("\u22123.2 dB");
    expect(reductionText(0.04)).toBe("0.0 dB");
    expect(reductionText(24)).toBe("\u221224.0 dB");
    expect(signedNumber(-23)).toBe("\u221223");
    expect(sampleRateText(48000)).toBe(" · 48.0 kHz");
  });
});

const levels = (rms: number, peak: number, gr = 0): Levels => ({
  rmsDb: [rms, rms],
  peakDb: [peak, peak],
  gainReductionDb: gr,
  loudnessLufs: null,
  agcGainDb: 0,
});

/** Runs frames every `frameMs` from `from` to `to` with the given last event. */
function run(state: MeterState, l: Levels | null, arrivedAt: number, from: number, to: number, frameMs = 20) {
  let out = meterStep(state, l, arrivedAt, from);
  for (let now = from + frameMs; now <= to; now += frameMs) out = meterStep(out.state, l, arrivedAt, now);
  return out;
}

describe("meter step", () => {
  it("maps levels to positions on a 60 dB scale", () => {
    expect([meterPosition(-60), meterPosition(-30), meterPosition(0), meterPosition(6), meterPosition(-14.44)]).toStrictEqual([
      0, 50, 100, 100, 75.9,
    ]);
  });

  it("rises the RMS by 60 % of the distance per frame and the peak at once", () => {
    const first = meterStep(initialMeterState(), levels(-20, -6), 1000, 1000);
    expect(first.state.channels[0].rms).toBeCloseTo(-60 + 40 * 0.6);
    expect(first.state.channels[0].peak).toBe(-6);
    expect(first.bars[0].peak).toBe(90);
  });

  it("never draws the RMS above the peak", () => {
    const out = meterStep(initialMeterState(), levels(-3, -10), 1000, 1000);
    expect(out.bars[0].rms).toBeLessThanOrEqual(out.bars[0].peak);
  });

  it("lets the peak fall at 26 dB/s and caps a frame's step at 0.1 s", () => {
    const up = meterStep(initialMeterState(), levels(-30, -6), 1000, 1000);
    const down = meterStep(up.state, levels(-30, -40), 1000, 1050);
    expect(down.state.channels[0].peak).toBeCloseTo(-6 - 26 * 0.05);
    const late = meterStep(up.state, levels(-30, -40), 1000, 1900);
    expect(late.state.channels[0].peak).toBeCloseTo(-6 - 26 * 0.1);
  });

  it("holds a 0 dB peak in red for 1.2 s after the levels stop, then lets it fall with the bar", () => {
    const hot = meterStep(initialMeterState(), levels(-6, 0), 0, 0);
    // The last event arrived at 0: the peak stands until the levels go stale
    // after 1 s, then the hold waits 1.2 s before it falls too.
    const held = run(hot.state, levels(-6, 0), 0, 20, 2_200);
    expect(held.state.channels[0].peak).toBeLessThan(-20);
    expect(held.state.channels[0].hold).toBe(0);
    expect(held.bars[0].holdHot).toBe(true);
    const falling = run(held.state, levels(-6, 0), 0, 2_220, 2_500);
    expect(falling.state.channels[0].hold).toBeLessThan(0);
    expect(falling.state.channels[0].hold).toBeGreaterThanOrEqual(falling.state.channels[0].peak);
  });

  it("reports the signal gone once the peaks fall to −59 dB and goes idle at the floor", () => {
    const loud = meterStep(initialMeterState(), levels(-20, -10), 0, 0);
    expect(loud.signal).toBe(true);
    const quiet = run(loud.state, levels(-20, -10), 0, 20, 5_000);
    expect(quiet.signal).toBe(false);
    expect(quiet.idle).toBe(true);
    expect(quiet.bars[0]).toStrictEqual({ rms: 0, peak: 0, hold: 0, holdHot: false });
  });

  it("keeps running while fresh levels arrive, even at the floor", () => {
    const out = meterStep(initialMeterState(), levels(-120, -120), 1000, 1000);
    expect(out.idle).toBe(false);
  });

  it("fills the limiter bar at 12 dB and lets the reduction fall at 10 dB/s", () => {
    const full = meterStep(initialMeterState(), levels(-20, -10, 24), 0, 0);
    expect(full.grPercent).toBe(100);
    const half = meterStep({ ...full.state, gr: 6 }, levels(-20, -10, 0), 0, 50);
    expect(half.state.gr).toBeCloseTo(5.5);
  });
});

const device = (name: string, kind: InputDeviceInfo["kind"], sampleRate: number | null = 48000): InputDeviceInfo => ({
  name,
  isDefault: false,
  sampleRate,
  channels: 2,
  kind,
});
const LIST = [device("Mic", "input"), device("loopback:Out", "loopback"), device("app:VLC", "application", null)];

describe("input selector options", () => {
  it("groups by kind with the sample rate of sound cards", () => {
    expect(inputOptionGroups(t, LIST, "Mic")).toStrictEqual([
      { kind: "input", options: [{ value: "Mic", text: "Mic · 48.0 kHz" }] },
      { kind: "loopback", options: [{ value: "loopback:Out", text: "Out" }] },
      { kind: "application", options: [{ value: "app:VLC", text: "VLC" }] },
    ]);
  });

  it("lists a missing application first in its group with the not-playing text, selected", () => {
    const groups = inputOptionGroups(t, LIST, "app:Spotify");
    expect(groups[2].options[0]).toStrictEqual({
      value: "app:Spotify",
      text: t("capture.notPlaying", { name: "Spotify" }),
      disabled: false,
    });
    expect(selectedInput(LIST, "app:Spotify", null)).toBe("app:Spotify");
  });

  it("shows a missing sound card disabled and selects the system default", () => {
    const groups = inputOptionGroups(t, LIST, "Gone");
    expect(groups[0].options[0]).toStrictEqual({ value: "Gone", text: "Gone", disabled: true });
    expect(selectedInput(LIST, "Gone", null)).toBe("");
  });

  it("shows the switch target while a switch runs", () => {
    expect(selectedInput(LIST, "Mic", "app:VLC")).toBe("app:VLC");
    expect(selectedInput(LIST, "", null)).toBe("");
  });
});
