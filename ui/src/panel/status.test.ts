import { describe, expect, it } from "vitest";
import { LANGS, translator } from "../i18n";
import type { Snapshot, SinkStatus } from "../ipc";
import { snapshotFixture } from "../testing/fixtures";
import { goOnAirBlockerText, panelStatus, statusHint, statusText } from "./status";
import { profileLabel, sinkStateTones } from "./tones";

const t = translator("en");
const sink = (state: SinkStatus["state"], target = "T"): SinkStatus => ({
  streamId: 0,
  streamName: "s",
  mount: "/m",
  bitrate: 128,
  target,
  state,
  errorCode: null,
  error: null,
  since: null,
  bytesSent: 0,
  reconnects: 0,
});

describe("PanelStatus", () => {
  it.each<[Partial<Snapshot>, string]>([
    [{ role: "on_air", sending: true }, "on_air"],
    [{ role: "on_air", sending: true, notSendingReason: "no_streams" }, "on_air"],
    [{ role: "on_air", sending: false, notSendingReason: "no_streams" }, "blocked"],
    [{ role: "on_air", sending: false }, "connecting"],
    [{ role: "on_air", sending: false, localStop: true }, "connecting"],
    [{ role: "standby", localStop: true }, "stopped"],
    [{ role: "standby" }, "standby"],
  ])("%j is %s", (changes, expected) => {
    expect(panelStatus(snapshotFixture(changes))).toBe(expected);
  });

  it.each([
    ["standby", true, "Off air"],
    ["standby", false, "Standby"],
    ["on_air", false, "On air"],
    ["connecting", true, "Trying to connect"],
    ["blocked", false, "Can't broadcast"],
    ["stopped", false, "Stopped on this computer"],
  ] as const)("%s (stand-alone %s) reads %s", (status, standAlone, text) => {
    expect(statusText(t, status, standAlone)).toBe(text);
  });
});

describe("status hint", () => {
  const standalone = (changes: Partial<Snapshot>) => snapshotFixture({ mode: "standalone", ...changes });
  it.each<[string, Snapshot, string]>([
    [
      "stand-alone on air, one live output",
      standalone({ role: "on_air", sending: true, sinks: [sink("connected", "Ice"), sink("unsupported")] }),
      t("standalone.status.onAirOneHint", { name: "Ice" }),
    ],
    [
      "stand-alone on air, all connected",
      standalone({ role: "on_air", sending: true, sinks: [sink("connected"), sink("connected")] }),
      t("standalone.status.onAirAllHint", { total: 2 }),
    ],
    [
      "stand-alone on air, two of three, unsupported counted nowhere",
      standalone({
        role: "on_air",
        sending: true,
        sinks: [sink("connected"), sink("connected"), sink("error"), sink("unsupported")],
      }),
      t("standalone.status.onAirSomeHint", { connected: 2, total: 3 }),
    ],
    [
      "radio on air",
      snapshotFixture({ role: "on_air", sending: true }),
      t("status.onAirHint", { radio: "Radio Nord" }),
    ],
    [
      "radio on air without radio",
      snapshotFixture({ role: "on_air", sending: true, radio: null }),
      t("status.onAirHint", { radio: "" }),
    ],
    [
      "blocked by a reason",
      snapshotFixture({ role: "on_air", notSendingReason: "source_password_unavailable" }),
      `${t("status.blockedHint")} ${t("blocker.source_password_unavailable")}`,
    ],
    [
      "connecting with outputs",
      snapshotFixture({ role: "on_air", sinks: [sink("connecting")] }),
      t("standalone.status.connectingHint"),
    ],
    [
      "connecting, stand-alone, no enabled server",
      standalone({ role: "on_air", sinks: [] }),
      t("standalone.status.noSinksStandalone"),
    ],
    ["connecting, radio, no outputs", snapshotFixture({ role: "on_air" }), t("standalone.status.noSinksKestrun")],
    ["stopped", snapshotFixture({ localStop: true }), t("status.stoppedHint")],
    ["stand-alone standby", standalone({}), t("standalone.status.offAirHint")],
    ["radio standby", snapshotFixture({}), t("status.standbyHint")],
  ])("%s", (_name, snapshot, expected) => {
    expect(statusHint(t, snapshot)).toBe(expected);
  });

  it("names the blocked state in words of its own", () => {
    expect(statusHint(t, snapshotFixture({ role: "on_air", notSendingReason: "source_password_unavailable" }))).toMatch(
      /^Assigned on air, but this computer is not sending audio\. /,
    );
  });
});

describe("profileLabel and tones", () => {
  const p = { host: "h", port: 8000, mount: "/live", streamId: null };
  it.each([
    [{ ...p, kind: "icecast" as const }, "h:8000/live"],
    [{ ...p, kind: "shoutcast2" as const }, "h:8000 #1"],
    [{ ...p, kind: "shoutcast2" as const, streamId: 4 }, "h:8000 #4"],
    [{ ...p, kind: "shoutcast1" as const }, "h:8000"],
  ])("%j reads %s", (profile, label) => {
    expect(profileLabel(profile)).toBe(label);
  });

  it("gives a trouble tone to every failing state and a quiet one to the rest", () => {
    expect(sinkStateTones).toStrictEqual({
      connected: "success",
      connecting: "info",
      auth_failed: "error",
      mount_busy: "warning",
      unreachable: "error",
      error: "error",
      idle: "neutral",
      unsupported: "neutral",
    });
  });
});

describe("goOnAirBlockerText", () => {
  const locked = { code: "keychain_locked", detail: "the device token cannot be read now (the keychain is locked)" };
  const kept = { code: "secrets_file", detail: "keychain write failed" };
  it.each<[Partial<Snapshot>, string | null]>([
    [{ goOnAirBlocker: "not_logged_in", warnings: [locked] }, "The system keychain is locked. Unlock it to go on air: you stay logged in."],
    [{ goOnAirBlocker: "not_logged_in", warnings: [kept, locked] }, "The system keychain is locked. Unlock it to go on air: you stay logged in."],
    [{ goOnAirBlocker: "not_logged_in", warnings: [kept] }, "Log in first."],
    [{ goOnAirBlocker: "not_logged_in", warnings: [] }, "Log in first."],
    [{ goOnAirBlocker: "no_config", warnings: [locked] }, "Waiting for the streaming settings from Kestrun."],
    [{ goOnAirBlocker: null, warnings: [locked] }, null],
  ])("%j", (changes, expected) => {
    expect(goOnAirBlockerText(t, snapshotFixture(changes))).toBe(expected);
  });

  it.each(LANGS)("%s has its own locked-keychain sentence", (lang) => {
    const tr = translator(lang);
    const text = goOnAirBlockerText(tr, snapshotFixture({ goOnAirBlocker: "not_logged_in", warnings: [locked] }));
    expect(text).toBe(tr("blocker.keychainLocked"));
    expect(text).not.toBe(tr("blocker.not_logged_in"));
    expect(text).not.toBe("blocker.keychainLocked");
  });
});
