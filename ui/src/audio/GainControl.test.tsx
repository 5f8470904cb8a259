import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import { installFakeBridge, refusal } from "../testing/fixtures";
import { GainControl, gainConfirmed } from "./GainControl";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("kestrun-broadcaster.lang", "en");
});
afterEach(() => {
  cleanup();
  setBridgeForTesting(undefined);
  vi.useRealTimers();
  localStorage.clear();
});

function renderGain(gainDb: number, synced = true) {
  const onError = vi.fn();
  const view = render(
    <I18nProvider>
      <GainControl gainDb={gainDb} synced={synced} onError={onError} />
    </I18nProvider>,
  );
  const update = (g: number, s = true) =>
    view.rerender(
      <I18nProvider>
        <GainControl gainDb={g} synced={s} onError={onError} />
      </I18nProvider>,
    );
  return { onError, update };
}

const slider = () => screen.getByRole("slider") as HTMLInputElement;
const pending = () => screen.queryByText("Pending");
const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));

/** Moves the slider and releases a key on it, one of the commit points. */
function commitByKey(value: number) {
  fireEvent.change(slider(), { target: { value: String(value) } });
  fireEvent.keyUp(slider(), { key: "ArrowRight" });
}

describe("gain pending state", () => {
  it.each([
    [3, 3, true, true],
    [3, 3.04, true, true],
    [3, 3, false, false],
    [3, 0, true, false],
    [null, 0, true, false],
  ])("pending %s against %s (synced %s) is confirmed: %s", (p, g, synced, expected) => {
    expect(gainConfirmed(p, g, synced)).toBe(expected);
  });

  it("keeps Pending until the snapshot reports the value with nothing waiting", async () => {
    const fake = installFakeBridge({ set_gain_db: () => null });
    const { update } = renderGain(0);
    commitByKey(3);
    await flush();
    expect(fake.callsOf("set_gain_db")).toStrictEqual([{ gainDb: 3 }]);
    expect(pending()).not.toBeNull();
    update(3, false);
    await flush();
    expect(pending()).not.toBeNull();
    update(3, true);
    await flush();
    expect(pending()).toBeNull();
    expect(slider().value).toBe("3");
  });

  it("skips a second commit of the pending value and drops it after 30 s for the snapshot's gain", async () => {
    const fake = installFakeBridge({ set_gain_db: () => null });
    const { update } = renderGain(0);
    commitByKey(3);
    fireEvent.blur(slider());
    await flush();
    expect(fake.callsOf("set_gain_db")).toHaveLength(1);
    update(-2);
    await flush();
    expect(slider().value).toBe("3");
    await act(async () => vi.advanceTimersByTimeAsync(29_990));
    expect(pending()).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(20));
    expect(pending()).toBeNull();
    expect(slider().value).toBe("-2");
  });

  it("returns to the snapshot's gain and reports the error when the command is refused", async () => {
    installFakeBridge({
      set_gain_db: () => {
        throw refusal("invalid_input", "gain must be between -30 and 20 dB");
      },
    });
    const { onError } = renderGain(-5);
    commitByKey(10);
    await flush();
    expect(pending()).toBeNull();
    expect(slider().value).toBe("-5");
    expect(onError).toHaveBeenLastCalledWith({ code: "invalid_input", detail: "gain must be between -30 and 20 dB" });
  });

  it("commits 0 from the reset button while a pending +3 stands and the slider shows 0", async () => {
    const fake = installFakeBridge({ set_gain_db: () => null });
    renderGain(0);
    commitByKey(3);
    await flush();
    fireEvent.change(slider(), { target: { value: "0" } });
    const reset = screen.getByRole("button", { name: "0 dB" }) as HTMLButtonElement;
    expect(reset.disabled).toBe(false);
    fireEvent.click(reset);
    await flush();
    expect(fake.callsOf("set_gain_db")).toStrictEqual([{ gainDb: 3 }, { gainDb: 0 }]);
  });

  it("commits the latest value once when a drag that began on the slider ends anywhere", async () => {
    const fake = installFakeBridge({ set_gain_db: () => null });
    renderGain(-30);
    fireEvent.pointerDown(slider());
    fireEvent.change(slider(), { target: { value: "20" } });
    await flush();
    fireEvent.pointerUp(window);
    await flush();
    expect(fake.callsOf("set_gain_db")).toStrictEqual([{ gainDb: 20 }]);
  });
});
