import { describe, expect, it } from "vitest";
import type { ServerProfile } from "../ipc/types";
import { defaultProfile, listenUrlOf, normalizeDraft, parseServerUrl, validateProfile } from "./profile";

const draft = (changes: Partial<ServerProfile> = {}): ServerProfile => ({ ...defaultProfile(), ...changes });

describe("defaultProfile", () => {
  it("starts an Icecast MP3 draft at 128 kbit/s for the user source", () => {
    expect(defaultProfile()).toStrictEqual({
      id: "",
      name: "",
      enabled: true,
      kind: "icecast",
      host: "",
      port: 8000,
      tls: false,
      mount: "",
      username: "source",
      streamId: null,
      format: "mp3",
      bitrate: 128,
      public: false,
      stationName: "",
      description: "",
      genre: "",
      url: "",
      listenUrl: null,
    });
    expect(defaultProfile()).not.toBe(defaultProfile());
  });
});

describe("parseServerUrl", () => {
  it.each<[string, Partial<ServerProfile>, Partial<ServerProfile> | null]>([
    ["https://host:8443/live", {}, { host: "host", port: 8443, tls: true, mount: "/live", kind: "icecast" }],
    ["  HTTPS://Host.Example:8443/live  ", {}, { host: "host.example", port: 8443, tls: true, mount: "/live" }],
    ["http://sc.example:8200/stream/2/", {}, { kind: "shoutcast2", streamId: 2, port: 8200, tls: false, mount: "" }],
    ["http://sc.example:8200/stream/7", {}, { kind: "shoutcast2", streamId: 7 }],
    ["icecast://radio.example/live", {}, { host: "radio.example", port: 80, tls: false, mount: "/live" }],
    ["shoutcast://radio.example:8000/", {}, { port: 8000, tls: false, mount: "" }],
    ["https://radio.example", { mount: "/kept" }, { port: 443, tls: true, mount: "/kept" }],
    ["http://radio.example/;", { mount: "/kept" }, { port: 80, mount: "/kept" }],
    ["http://radio.example:8000/my%20mount", {}, { mount: "/my mount" }],
    ["http://user:pw@radio.example:8000/live?x=1#f", {}, { host: "radio.example", port: 8000, mount: "/live", username: "source" }],
    ["http://[2001:db8::1]:8000/live", {}, { host: "2001:db8::1", port: 8000 }],
    ["ftp://files.example/x", {}, { host: "files.example", port: 80, tls: false, mount: "/x" }],
    ["host.example:8000", {}, { host: "host.example", port: 8000, tls: false }],
    ["http://radio.example/%", {}, null],
    ["host.example", {}, null],
    ["host.example:123456", {}, null],
    ["host example:8000", {}, null],
    ["/live", {}, null],
  ])("%s", (text, start, expected) => {
    const out = parseServerUrl(text, draft(start));
    if (expected === null) expect(out).toBeNull();
    else expect(out).toMatchObject(expected);
  });
});

describe("normalizeDraft", () => {
  it.each<[Partial<ServerProfile>, Partial<ServerProfile>]>([
    [{ host: "  h  ", name: " n " }, { host: "h", name: "n" }],
    [{ mount: " live " }, { mount: "/live" }],
    [{ mount: "  " }, { mount: "" }],
    [{ kind: "shoutcast1", mount: "live" }, { mount: "live" }],
    [{ username: "   " }, { username: "source" }],
    [{ username: " dj " }, { username: "dj" }],
    [{ kind: "shoutcast2", streamId: null }, { streamId: 1 }],
    [{ kind: "shoutcast2", streamId: 0 }, { streamId: 1 }],
    [{ kind: "shoutcast2", streamId: 3 }, { streamId: 3 }],
    [{ kind: "icecast", streamId: null }, { streamId: null }],
    [{ listenUrl: "   " }, { listenUrl: null }],
    [{ listenUrl: " https://l.example/x " }, { listenUrl: "https://l.example/x" }],
  ])("%j → %j", (changes, expected) => {
    expect(normalizeDraft(draft(changes))).toStrictEqual({ ...draft(changes), ...expected });
  });
});

describe("validateProfile", () => {
  const ok = { host: "radio.example", mount: "/live" };
  it.each<[Partial<ServerProfile>, Record<string, string>]>([
    [ok, {}],
    [{ ...ok, host: "  " }, { host: "standalone.editor.required" }],
    [{ ...ok, host: "radio.example:8000" }, { host: "standalone.editor.badHost" }],
    [{ ...ok, host: "radio.example/live" }, { host: "standalone.editor.badHost" }],
    [{ ...ok, host: "a b" }, { host: "standalone.editor.badHost" }],
    [{ ...ok, host: "user@h" }, { host: "standalone.editor.badHost" }],
    [{ ...ok, host: "h\\x" }, { host: "standalone.editor.badHost" }],
    [{ ...ok, host: "2001:db8::1" }, {}],
    [{ ...ok, host: "[::1]:80" }, {}],
    [{ ...ok, port: 0 }, { port: "standalone.editor.badPort" }],
    [{ ...ok, port: 65535 }, {}],
    [{ ...ok, port: 65536 }, { port: "standalone.editor.badPort" }],
    [{ ...ok, port: 80.5 }, { port: "standalone.editor.badPort" }],
    [{ ...ok, kind: "shoutcast1", port: 65535 }, { port: "standalone.editor.badPort" }],
    [{ ...ok, kind: "shoutcast2", port: 65535 }, { port: "standalone.editor.badPort" }],
    [{ ...ok, kind: "shoutcast2", port: 65534, mount: "" }, {}],
    [{ ...ok, mount: "/" }, { mount: "standalone.editor.required" }],
    [{ ...ok, mount: "" }, { mount: "standalone.editor.required" }],
    [{ ...ok, listenUrl: "   " }, {}],
    [{ ...ok, listenUrl: "HTTPS://l.example/x" }, {}],
    [{ ...ok, listenUrl: "https://user@l.example/x" }, { listenUrl: "standalone.editor.badListenUrl" }],
    [{ ...ok, listenUrl: "https:///x" }, { listenUrl: "standalone.editor.badListenUrl" }],
    [{ ...ok, listenUrl: "l.example/x" }, { listenUrl: "standalone.editor.badListenUrl" }],
    [{ ...ok, listenUrl: "https://l.example/a b" }, { listenUrl: "standalone.editor.badListenUrl" }],
    [{ host: "", port: 0, mount: "/", listenUrl: "x" }, {
      host: "standalone.editor.required",
      port: "standalone.editor.badPort",
      mount: "standalone.editor.required",
      listenUrl: "standalone.editor.badListenUrl",
    }],
  ])("%j", (changes, errors) => {
    expect(validateProfile(draft(changes))).toStrictEqual(errors);
  });
});

describe("listenUrlOf", () => {
  it.each<[Partial<ServerProfile>, string | null]>([
    [{ host: "h", port: 8000, mount: "/live" }, "http://h:8000/live"],
    [{ host: "h", port: 8443, tls: true, mount: "/live" }, "https://h:8443/live"],
    [{ host: "h", port: 8000, kind: "shoutcast1" }, "http://h:8000/;"],
    [{ host: "h", port: 8000, kind: "shoutcast2", streamId: null }, "http://h:8000/stream/1/"],
    [{ host: "h", port: 8000, kind: "shoutcast2", streamId: 3 }, "http://h:8000/stream/3/"],
    [{ host: "2001:db8::1", port: 8000, mount: "/m" }, "http://[2001:db8::1]:8000/m"],
    [{ host: " ", port: 8000 }, null],
    [{ host: "h", port: 0 }, null],
    [{ host: "h", port: 8000, listenUrl: "  https://l.example/x  " }, "https://l.example/x"],
    [{ host: "h", port: 8000, mount: "/m", listenUrl: "   " }, "http://h:8000/m"],
  ])("%j → %s", (changes, url) => {
    expect(listenUrlOf(draft(changes))).toBe(url);
  });
});
