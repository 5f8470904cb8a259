import { describe, expect, it } from "vitest";
import { shareStructure } from "./share";

function snapshot() {
  return {
    role: "on_air",
    input: { device: null, state: "ok", error: null },
    sinks: [
      { streamId: 1, state: "connected", bytesSent: 10 },
      { streamId: 2, state: "connecting", bytesSent: 0 },
      { streamId: 3, state: "connected", bytesSent: 30 },
    ],
    title: { current: "x", source: "manual" },
    gainDb: Number.NaN,
  };
}

describe("shareStructure", () => {
  it("returns the previous object for a deeply equal value (NaN included)", () => {
    const prev = snapshot();
    expect(shareStructure(prev, snapshot())).toBe(prev);
  });

  it("keeps the identity of every unchanged part when one sink changes", () => {
    const prev = snapshot();
    const next = snapshot();
    next.sinks[1].state = "connected";
    const out = shareStructure(prev, next);
    expect(out).toEqual(next);
    expect(out).not.toBe(prev);
    expect(out.sinks).not.toBe(prev.sinks);
    expect(out.sinks[0]).toBe(prev.sinks[0]);
    expect(out.sinks[1]).not.toBe(prev.sinks[1]);
    expect(out.sinks[2]).toBe(prev.sinks[2]);
    expect(out.input).toBe(prev.input);
    expect(out.title).toBe(prev.title);
  });

  it.each([
    ["an object and an array with the same keys", { 0: "a" }, ["a"]],
    ["an array and an object", ["a"], { 0: "a" }],
    ["null and an object", null, { a: 1 }],
    ["a number and an object", 1, { a: 1 }],
  ])("does not merge %s", (_name, prev, next) => {
    const out = shareStructure(prev, next);
    expect(out).toBe(next);
  });

  it.each([
    ["a key removed", { a: 1, b: 2 }, { a: 1 }],
    ["a key added", { a: 1 }, { a: 1, b: 2 }],
    ["a key renamed to one holding undefined", { a: 1 }, { b: undefined }],
    ["an element appended", [1, 2], [1, 2, 3]],
    ["an element removed", [1, 2, 3], [1, 2]],
  ])("gives a new container for %s", (_name, prev, next) => {
    const out = shareStructure(prev as unknown, next);
    expect(out).not.toBe(prev);
    expect(out).toEqual(next);
  });

  it("keeps next's key order", () => {
    const out = shareStructure({ a: 1, b: { c: 1 } }, { b: { c: 2 }, a: 1 });
    expect(Object.keys(out)).toEqual(["b", "a"]);
  });
});
