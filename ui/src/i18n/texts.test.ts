import { describe, expect, test } from "vitest";
import {
  BLOCKER_CODES,
  CLOUD_ERROR_CODES,
  CORE_ERROR_CODES,
  DIAGNOSIS_CODES,
  SERVER_KINDS,
  SHELL_ERROR_CODES,
  SHELL_LABEL_KEYS,
  SINK_ERROR_CODES,
  SINK_STATES,
  WARNING_CODES,
} from "../ipc/types";
import { LANGS, type Lang } from "./languages";
import { shellLabels } from "./shellLabels";
import type { TextKey } from "./tables";
import {
  blockerText,
  diagnosisText,
  errorText,
  interpolate,
  sinkErrorText,
  textKey,
  translator,
  warningText,
} from "./texts";

const t = translator("en");
const ALL_T = LANGS.map((lang) => [lang, translator(lang)] as const);

describe("interpolate", () => {
  test.each([
    ["Audio error: {detail}", { detail: "x" }, "Audio error: x"],
    ["Audio error: {detail}", {}, "Audio error: {detail}"],
    ["Audio error: {detail}", undefined, "Audio error: {detail}"],
    ["{a} and {a}", { a: 1 }, "1 and 1"],
    ["{a} of {b}", { a: 2 }, "2 of {b}"],
    ["value {v}", { v: null }, "value null"],
    ["value {v}", { v: 0 }, "value 0"],
    ["{ v} {v-x} {}", { v: 1, "v-x": 2, "": 3 }, "{ v} {v-x} {}"],
    // A value that looks like a placeholder is not filled a second time.
    ["{a}{b}", { a: "{b}", b: "B" }, "{b}B"],
    // Names of Object's prototype are not values of the record.
    ["{toString}", {}, "{toString}"],
  ])("%j with %j", (text, values, expected) => {
    expect(interpolate(text, values)).toBe(expected);
  });
});

describe("t", () => {
  test("fills placeholders of the current language", () => {
    expect(translator("ca")("status.device", { name: "estudi" })).toBe("Dispositiu estudi");
    expect(t("errors.audio", { detail: "no device" })).toBe("Audio error: no device");
  });

  test.each(["no.such.key", "constructor", "toString", "__proto__", "hasOwnProperty"])(
    "returns the key %s itself when no table has it",
    (key) => {
      // Deliberately outside the key type: only a key from the tables compiles.
      for (const [, tr] of ALL_T) expect(tr(key as TextKey)).toBe(key);
    },
  );

  test("a language without a table falls back to English", () => {
    expect(translator("fr" as Lang)("actions.stop")).toBe("Stop");
  });

  test("keeps one function per language", () => {
    expect(translator("es")).toBe(translator("es"));
    expect(translator("es")).not.toBe(translator("ca"));
  });
});

describe("textKey", () => {
  test.each([
    ["errors", "audio", "errors.audio"],
    ["standalone.errors", "no_profiles", "standalone.errors.no_profiles"],
    ["errors", "no_profiles", null],
    ["errors", "", null],
    ["blocker", "constructor", null],
  ])("%s + %s", (prefix, code, expected) => {
    expect(textKey(prefix, code)).toBe(expected);
  });
});

describe("errorText", () => {
  test.each([
    [{ code: "invalid_credentials", detail: null }, "Wrong username or password."],
    [{ code: "no_profiles", detail: null }, "No server is set up to stream to. Add one in Servers."],
    [{ code: "open_failed", detail: "xdg-open missing" }, "Could not open the browser: xdg-open missing"],
    [{ code: "usage_stats_failed", detail: "disk full" }, "Could not save the usage statistics setting: disk full"],
    [{ code: "channel_not_found", detail: null }, "That channel no longer exists on this radio. Choose another one."],
    [{ code: "audio", detail: null }, "Audio error: "],
    [{ code: "audio", detail: "device gone" }, "Audio error: device gone"],
    [{ code: "backend_unreachable", detail: "timeout" }, "Cannot reach Kestrun. Check the internet connection and try again."],
    [{ code: "made_up", detail: null }, "Something went wrong: made_up"],
    [{ code: "made_up", detail: "" }, "Something went wrong: made_up"],
    [{ code: "made_up", detail: "boom" }, "Something went wrong: boom"],
    [{ code: "other", detail: "window shell IPC missing" }, "Something went wrong: window shell IPC missing"],
    [{ code: "constructor", detail: null }, "Something went wrong: constructor"],
    [{ code: "on_air" }, "Stop broadcasting, or wait for the handover to finish, first."],
  ])("%j", (error, expected) => {
    expect(errorText(t, error)).toBe(expected);
  });

  // Every code the application can fail with has a text of its own: a code
  // added to the records without one fails here.
  const codes = [...new Set([...CORE_ERROR_CODES, ...SHELL_ERROR_CODES])].filter((c) => c !== "other");
  test.each(codes)("%s has its own text in every language", (code) => {
    const fallback = (tr: (typeof ALL_T)[number][1]) => tr("errors.other", { detail: code });
    for (const [lang, tr] of ALL_T) {
      const text = errorText(tr, { code, detail: null });
      expect(text, lang).not.toBe(fallback(tr));
      expect(text, lang).not.toMatch(/[{}]/);
    }
  });

  test.each(CLOUD_ERROR_CODES)("cloud code %s has a cloud text", (code) => {
    expect(textKey("cloud.errors", code)).not.toBeNull();
  });
});

describe("blockerText", () => {
  test.each(BLOCKER_CODES)("%s has a sentence in every language", (code) => {
    for (const [lang, tr] of ALL_T) {
      const text = blockerText(tr, code);
      expect(text, lang).not.toBe(code);
      expect(text.length, lang).toBeGreaterThan(0);
    }
  });

  test.each([
    ["no_profiles", "Add a server to stream to first."],
    ["not_logged_in", "Log in first."],
    ["made_up", "made_up"],
  ])("%s", (code, expected) => {
    expect(blockerText(t, code)).toBe(expected);
  });
});

describe("diagnosisText", () => {
  // "stopped" is a deliberate end of a connection, not a failure to diagnose.
  const WITHOUT_DIAGNOSIS = new Set<string>(["stopped"]);

  test.each(DIAGNOSIS_CODES)("%s", (code) => {
    for (const [lang, tr] of ALL_T) {
      const diagnosis = diagnosisText(tr, code);
      if (WITHOUT_DIAGNOSIS.has(code)) {
        expect(diagnosis, lang).toBeNull();
      } else {
        expect(diagnosis?.title, lang).toBeTruthy();
        expect(diagnosis?.check, lang).toBeTruthy();
      }
    }
  });

  test("dns reads Server not found", () => {
    expect(diagnosisText(t, "dns")).toEqual({
      title: "Server not found",
      check: "That address does not exist. Check it for typos, and check that this computer has internet.",
    });
  });

  test.each([null, undefined, "", "made_up", "dns.title"])("%j has none", (code) => {
    expect(diagnosisText(t, code)).toBeNull();
  });
});

describe("sinkErrorText", () => {
  test.each(SINK_ERROR_CODES)("%s has a text of its own in every language", (code) => {
    for (const [lang, tr] of ALL_T) {
      expect(sinkErrorText(tr, { errorCode: code, error: "RAW" }), lang).not.toBe("RAW");
    }
  });

  test.each([
    [{ errorCode: "wrong_password", error: "401" }, "Wrong password"],
    [{ errorCode: "timeout", error: "x" }, "The server did not answer in time."],
    [{ errorCode: null, error: "socket closed" }, "socket closed"],
    [{ errorCode: "made_up", error: "socket closed" }, "socket closed"],
    [{ errorCode: "made_up", error: null }, ""],
    [{ errorCode: null, error: null }, ""],
  ])("%j", (sink, expected) => {
    expect(sinkErrorText(t, sink)).toBe(expected);
  });
});

describe("warningText", () => {
  test.each(WARNING_CODES)("%s has a text", (code) => {
    expect(warningText(t, { code, detail: "RAW" })).not.toBe("RAW");
  });

  test("an unknown warning shows its detail", () => {
    expect(warningText(t, { code: "made_up", detail: "keychain locked" })).toBe("keychain locked");
  });
});

test.each([
  ["sinkStates", SINK_STATES],
  ["standalone.kind", SERVER_KINDS],
  ["language", LANGS],
] as const)("every code of %s has a text", (prefix, codes) => {
  for (const code of codes) expect(textKey(prefix, code), code).not.toBeNull();
});

describe("shellLabels", () => {
  test("English labels", () => {
    expect(shellLabels(t)).toEqual({
      show: "Show",
      goOnAir: "Go on air",
      stop: "Stop",
      quit: "Quit",
      tooltipOnAir: "On air",
      tooltipStandby: "Standby",
      tooltipStopped: "Stopped on this computer",
      tooltipLoggedOut: "Not logged in",
      tooltipConnecting: "Trying to connect",
      tooltipBlocked: "Can't broadcast",
      quitConfirmTitle: "Quit while on air?",
      quitConfirmBody: "This computer is on air. If you quit, it stops broadcasting until the app opens again.",
      quitConfirmOk: "Quit and stop broadcasting",
      cancel: "Cancel",
      pickFileTitle: "Choose the now-playing file",
      textFiles: "Text files",
      allFiles: "All files",
    });
  });

  test.each(LANGS)("%s gives all 17 labels, none of them a bare key", (lang) => {
    const labels = shellLabels(translator(lang));
    expect(Object.keys(labels)).toEqual([...SHELL_LABEL_KEYS]);
    for (const value of Object.values(labels)) expect(value).not.toMatch(/^[a-z]+(\.[A-Za-z_]+)+$/);
  });

  test("Catalan labels are Catalan", () => {
    const labels = shellLabels(translator("ca"));
    expect(labels.cancel).toBe("Cancel·la");
    expect(labels.tooltipOnAir).toBe("En antena");
  });
});
