import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, translator } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { ChannelRef, TitleStatus } from "../ipc";
import { installFakeBridge, refusal } from "../testing/fixtures";
import { ChannelPicker, channelHint, pickerView, type ChannelPickerProps } from "./ChannelPicker";
import { TitlesCard, baseName } from "./TitlesCard";

const t = translator("en");
const MAIN: ChannelRef = { slug: "main", name: "Main" };
const PLUS: ChannelRef = { slug: "plus", name: "Plus" };

beforeEach(() => localStorage.setItem("kestrun-broadcaster.lang", "en"));
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  localStorage.clear();
  vi.useRealTimers();
});

describe("channel picker hint", () => {
  it.each<[string, ChannelRef | null, ChannelRef[], string | null, string | null, ChannelPickerProps["locked"], string]>([
    ["on air wins over everything", MAIN, [MAIN, PLUS], "plus", null, "on_air", t("channel.locked.on_air")],
    ["a handover", MAIN, [MAIN, PLUS], null, null, "transition", t("channel.locked.transition")],
    ["a pending change", MAIN, [MAIN, PLUS], "plus", null, null, t("channel.switching", { name: "Plus" })],
    ["the command running", MAIN, [MAIN, PLUS], null, "plus", null, t("channel.switching", { name: "Plus" })],
    ["pending equal to the current slug", MAIN, [MAIN, PLUS], "main", null, null, t("channel.hint")],
    ["a removed channel", { slug: "old", name: "Old" }, [MAIN, PLUS], null, null, null, t("channel.removed")],
    ["no channel yet", null, [MAIN, PLUS], null, null, null, t("channel.hint")],
  ])("%s", (_name, channel, channels, pending, running, locked, hint) => {
    const view = pickerView(channel, channels, pending, running);
    expect(channelHint(t, view, locked, channel?.slug ?? "")).toBe(hint);
  });

  it("names a slug by the list, then by the current channel, then by itself", () => {
    const view = pickerView({ slug: "old", name: "Old one" }, [MAIN, { slug: "x", name: "" }], null, null);
    expect([view.displayName("main"), view.displayName("old"), view.displayName("x"), view.displayName("zz")]).toStrictEqual([
      "Main",
      "Old one",
      "x",
      "zz",
    ]);
  });
});

function renderPicker(props: Partial<ChannelPickerProps>) {
  const onError = vi.fn();
  render(
    <I18nProvider>
      <ChannelPicker channel={MAIN} channels={[MAIN, PLUS]} pending={null} locked={null} busy={false} onError={onError} {...props} />
    </I18nProvider>,
  );
  return { onError, select: screen.getByRole("combobox") as HTMLSelectElement };
}

describe("ChannelPicker", () => {
  it("shows a disabled dash first when there is no channel", () => {
    installFakeBridge();
    const { select } = renderPicker({ channel: null });
    expect([...select.options].map((o) => [o.text, o.disabled])).toStrictEqual([
      ["—", true],
      ["Main", false],
      ["Plus", false],
    ]);
  });

  it("shows a removed channel by its name, disabled, with the removed hint", () => {
    installFakeBridge();
    const { select } = renderPicker({ channel: { slug: "old", name: "Old" } });
    expect(select.options[0].text).toBe("Old");
    expect(select.options[0].disabled).toBe(true);
    expect(screen.getByText(t("channel.removed"))).toBeTruthy();
  });

  it("shows the pending channel already chosen with the switching hint", () => {
    installFakeBridge();
    const { select } = renderPicker({ pending: "plus" });
    expect(select.value).toBe("plus");
    expect(screen.getByText(t("channel.switching", { name: "Plus" }))).toBeTruthy();
  });

  it.each([
    [{ locked: "on_air" as const }, true],
    [{ locked: "transition" as const }, true],
    [{ busy: true }, true],
    [{}, false],
  ])("is disabled with %j: %s", (props, disabled) => {
    installFakeBridge();
    expect(renderPicker(props).select.disabled).toBe(disabled);
  });

  it("falls back to the snapshot's channel when the change is refused, and reports it", async () => {
    installFakeBridge({
      set_channel: () => {
        throw refusal("channel_change_on_air");
      },
    });
    const { select, onError } = renderPicker({});
    await act(async () => {
      fireEvent.change(select, { target: { value: "plus" } });
    });
    expect(select.value).toBe("main");
    expect(onError).toHaveBeenLastCalledWith({ code: "channel_change_on_air", detail: null });
  });
});

describe("baseName", () => {
  it.each([
    ["/home/u/now.txt", "now.txt"],
    ["C:\\Radio\\now playing.txt", "now playing.txt"],
    ["C:/mixed\\dir/file.txt", "file.txt"],
    ["/home/u/dir/", "dir"],
    ["file.txt", "file.txt"],
    ["///", "///"],
  ])("%s → %s", (path, name) => expect(baseName(path)).toBe(name));
});

const TITLE: TitleStatus = { current: "Song", source: "manual", manual: "Song", nowplayingFile: null, programme: null };

describe("TitlesCard", () => {
  function renderTitles(title: TitleStatus, handlers = {}) {
    const fake = installFakeBridge({ set_manual_title: () => null, set_nowplaying_file: () => null, ...handlers });
    render(
      <I18nProvider>
        <TitlesCard title={title} onError={vi.fn()} />
      </I18nProvider>,
    );
    return fake;
  }

  it("sends null for a field of blanks", async () => {
    const fake = renderTitles(TITLE);
    const field = screen.getByPlaceholderText("Artist - Song");
    fireEvent.change(field, { target: { value: "   " } });
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(fake.callsOf("set_manual_title")).toStrictEqual([{ title: null }]);
  });

  it("trims what it sends and enables Set only for a change", async () => {
    const fake = renderTitles(TITLE);
    const set = screen.getByRole("button", { name: "Set" }) as HTMLButtonElement;
    expect(set.disabled).toBe(true);
    const field = screen.getByPlaceholderText("Artist - Song");
    fireEvent.change(field, { target: { value: " Song " } });
    expect(set.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " New song " } });
    expect(set.disabled).toBe(false);
    await act(async () => fireEvent.click(set));
    expect(fake.callsOf("set_manual_title")).toStrictEqual([{ title: "New song" }]);
  });

  it("sends the chosen file, again when chosen again, and nothing when the dialog is cancelled", async () => {
    let pick: string | null = "/x/now.txt";
    const fake = renderTitles({ ...TITLE, nowplayingFile: "C:\\Radio\\now.txt" }, { pick_nowplaying_file: () => pick });
    expect(screen.getByText("now.txt")).toBeTruthy();
    const choose = screen.getByRole("button", { name: "Choose…" });
    await act(async () => fireEvent.click(choose));
    await act(async () => fireEvent.click(choose));
    pick = null;
    await act(async () => fireEvent.click(choose));
    expect(fake.callsOf("set_nowplaying_file")).toStrictEqual([{ path: "/x/now.txt" }, { path: "/x/now.txt" }]);
  });
});
