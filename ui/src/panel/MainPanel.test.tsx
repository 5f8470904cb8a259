import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, blockerText, errorText, translator } from "../i18n";
import { setBridgeForTesting } from "../ipc/client";
import type { IpcError, SinkStatus, Snapshot } from "../ipc";
import { defaultProfile } from "../servers/profile";
import { installFakeBridge, refusal, snapshotFixture } from "../testing/fixtures";
import { MainPanel, unsupportedNames } from "./MainPanel";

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

const BASE_HANDLERS = {
  get_release_notice: () => null,
  list_input_devices: () => [],
};

function renderPanel(snapshot: Snapshot, extra: Partial<Parameters<typeof MainPanel>[0]> = {}) {
  const props = {
    snapshot,
    stopRequested: false,
    shellError: null as IpcError | null,
    onShellEventsHandled: vi.fn(),
    onOpenServers: vi.fn(),
    ...extra,
  };
  const view = render(
    <I18nProvider>
      <MainPanel {...props} />
    </I18nProvider>,
  );
  const rerender = (changes: Partial<typeof props>) =>
    view.rerender(
      <I18nProvider>
        <MainPanel {...props} {...changes} />
      </I18nProvider>,
    );
  return { props, rerender };
}

const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
const goButton = () => screen.getByRole("button", { name: /Go on air|Going on air…/ });

describe("going on air", () => {
  it("stays disabled for 4 s after a successful request, then offers the button again", async () => {
    const fake = installFakeBridge({ ...BASE_HANDLERS, go_on_air: () => null });
    renderPanel(snapshotFixture());
    fireEvent.click(goButton());
    await flush();
    expect(fake.callsOf("go_on_air")).toHaveLength(1);
    expect(goButton().textContent).toBe("Going on air…");
    expect((goButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(goButton());
    await act(async () => vi.advanceTimersByTimeAsync(3_990));
    expect((goButton() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(20));
    expect(goButton().textContent).toBe("Go on air");
    expect((goButton() as HTMLButtonElement).disabled).toBe(false);
    expect(fake.callsOf("go_on_air")).toHaveLength(1);
  });

  it("clears the flag at once when a handover starts", async () => {
    installFakeBridge({ ...BASE_HANDLERS, go_on_air: () => null });
    const { rerender } = renderPanel(snapshotFixture());
    fireEvent.click(goButton());
    await flush();
    expect(goButton().textContent).toBe("Going on air…");
    rerender({ snapshot: snapshotFixture({ transition: { id: "t", state: "requested", yourPart: "take" } }) });
    await flush();
    expect(goButton().textContent).toBe("Go on air");
  });

  it("shows a refusal in the error bar for 10 s and leaves the button as it was", async () => {
    installFakeBridge({
      ...BASE_HANDLERS,
      go_on_air: () => {
        throw refusal("no_profiles");
      },
    });
    renderPanel(snapshotFixture({ mode: "standalone" }));
    fireEvent.click(goButton());
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("No server is set up to stream to. Add one in Servers.");
    expect(goButton().textContent).toBe("Go on air");
    await act(async () => vi.advanceTimersByTimeAsync(9_990));
    expect(screen.queryByRole("alert")).not.toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(20));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("restarts the error bar's 10 s with a new error and clears it when an action starts", async () => {
    let fail = true;
    installFakeBridge({
      ...BASE_HANDLERS,
      go_on_air: () => {
        if (fail) throw refusal("maintenance");
        return new Promise(() => undefined);
      },
    });
    renderPanel(snapshotFixture());
    fireEvent.click(goButton());
    await flush();
    await act(async () => vi.advanceTimersByTimeAsync(6_000));
    fireEvent.click(goButton());
    await flush();
    await act(async () => vi.advanceTimersByTimeAsync(6_000));
    expect(screen.getByRole("alert").textContent).toContain("An update is being installed.");
    fail = false;
    fireEvent.click(goButton());
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("disables the button with the blocker's sentence under it", () => {
    installFakeBridge(BASE_HANDLERS);
    renderPanel(snapshotFixture({ goOnAirBlocker: "no_config" }));
    const button = goButton() as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const line = document.getElementById(button.getAttribute("aria-describedby")!);
    expect(line?.textContent).toBe(blockerText(translator("en"), "no_config"));
  });

  it("says the keychain is locked, not that the user must log in, while the log-in is kept", () => {
    installFakeBridge(BASE_HANDLERS);
    const locked = { code: "keychain_locked", detail: "the device token cannot be read now (the keychain is locked)" };
    renderPanel(snapshotFixture({ goOnAirBlocker: "not_logged_in", warnings: [locked] }));
    const button = goButton() as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const line = document.getElementById(button.getAttribute("aria-describedby")!);
    expect(line?.textContent).toBe(translator("en")("blocker.keychainLocked"));
  });
});

describe("stopping and the root's events", () => {
  it("opens the stop confirmation for a stop request, hands the events back once and puts a shell error in the bar", async () => {
    installFakeBridge({ ...BASE_HANDLERS, local_stop: () => null });
    const { props } = renderPanel(snapshotFixture({ role: "on_air", sending: true }), {
      stopRequested: true,
      shellError: { code: "backend_unreachable", detail: "timeout" },
    });
    await flush();
    expect(props.onShellEventsHandled).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("alertdialog").textContent).toContain("Stop broadcasting from this computer?");
    expect(screen.getAllByRole("alert").some((a) => a.textContent?.includes("Cannot reach Kestrun"))).toBe(true);
  });

  it("stops only after confirming, and Cancel sends nothing", async () => {
    const fake = installFakeBridge({ ...BASE_HANDLERS, local_stop: () => null });
    renderPanel(snapshotFixture({ role: "on_air", sending: true, mode: "standalone" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.getByRole("alertdialog").textContent).toContain("Stop streaming to your servers?");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop broadcasting" }));
    await flush();
    expect(fake.callsOf("local_stop")).toHaveLength(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["source_password_unavailable", false],
    ["audio", true],
  ])("shows a last error of code %s under the reason: %s", (code, shown) => {
    installFakeBridge(BASE_HANDLERS);
    const lastError = { code, detail: "d" };
    renderPanel(snapshotFixture({ role: "on_air", notSendingReason: "source_password_unavailable", lastError }));
    const text = errorText(translator("en"), lastError);
    expect(screen.queryByText(text) !== null).toBe(shown);
  });
});

// Each reason the core gives for a stream it never sends, as the page shows
// it: the output's line in the streams table (Kestrun mode), the diagnosis
// of the server row (stand-alone mode) and the banner naming the streams.
describe("streams that are never sent", () => {
  const sink = (code: string, error: string, profileId: string | null = null): SinkStatus => ({
    streamId: 7,
    streamName: "HD",
    mount: "/hd",
    bitrate: 192,
    target: "main",
    state: "unsupported",
    errorCode: code,
    error,
    since: null,
    bytesSent: 0,
    reconnects: 0,
    profileId,
    listenUrl: null,
  });
  const kestrun = (code: string, format = "mp3") =>
    snapshotFixture({
      streams: [{ id: 7, name: "HD", mount: "/hd", bitrate: 192, format, supported: false }],
      targets: [{ name: "main", host: "127.0.0.1", port: 8000, tls: false }],
      sinks: [sink(code, "RAW")],
    });

  it.each([
    ["en", "unsupported_format", "aac", "Format not supported",
      "These streams of the radio use a format the app does not send yet: HD (AAC 192k)."],
    ["en", "unsupported_by_backend", "mp3", "Kestrun has not enabled this stream for the app.",
      "Kestrun has not enabled these streams of the radio for the app: HD (MP3 192k)."],
    ["en", "unsupported_bitrate", "mp3", "This bitrate cannot be sent at the sample rate the audio runs at.",
      "These streams of the radio have a bitrate that cannot be sent at the sample rate the audio runs at: HD (MP3 192k)."],
    ["ca", "unsupported_format", "aac", "Format no compatible",
      "Aquests fluxos de la ràdio fan servir un format que l'app encara no envia: HD (AAC 192k)."],
    ["ca", "unsupported_by_backend", "mp3", "Kestrun no ha habilitat aquest flux per a l'app.",
      "Kestrun no ha habilitat aquests fluxos de la ràdio per a l'app: HD (MP3 192k)."],
    ["ca", "unsupported_bitrate", "mp3", "Aquesta taxa de bits no es pot enviar a la freqüència de mostreig de l'àudio.",
      "Aquests fluxos de la ràdio tenen una taxa de bits que no es pot enviar a la freqüència de mostreig de l'àudio: HD (MP3 192k)."],
    ["es", "unsupported_format", "aac", "Formato no compatible",
      "Estos flujos de la radio usan un formato que la app aún no envía: HD (AAC 192k)."],
    ["es", "unsupported_by_backend", "mp3", "Kestrun no ha habilitado este flujo para la app.",
      "Kestrun no ha habilitado estos flujos de la radio para la app: HD (MP3 192k)."],
    ["es", "unsupported_bitrate", "mp3", "Esta tasa de bits no se puede enviar a la frecuencia de muestreo del audio.",
      "Estos flujos de la radio tienen una tasa de bits que no se puede enviar a la frecuencia de muestreo del audio: HD (MP3 192k)."],
  ])("%s, Kestrun mode, %s", (lang, code, format, line, banner) => {
    localStorage.setItem("kestrun-broadcaster.lang", lang);
    installFakeBridge(BASE_HANDLERS);
    renderPanel(kestrun(code, format));
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByText(banner)).toBeTruthy();
    // The state's own word names no reason.
    expect(screen.getByText(translator(lang as "en")("sinkStates.unsupported"))).toBeTruthy();
  });

  it.each([
    ["unsupported_format", "Format not supported", "Only MP3 can be sent for now."],
    ["unsupported_bitrate", "Bitrate not available",
      "At the sample rate the audio runs at, MP3 cannot carry this bitrate. Choose a lower one."],
  ])("stand-alone mode, %s", (code, title, check) => {
    installFakeBridge(BASE_HANDLERS);
    const raw = "bit rate 192 kbit/s is not supported at 22050 Hz";
    renderPanel(
      snapshotFixture({
        mode: "standalone",
        profiles: [{ ...defaultProfile(), id: "p1", name: "HD", host: "127.0.0.1", mount: "/hd", bitrate: 192 }],
        sinks: [sink(code, raw, "p1")],
      }),
    );
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(check)).toBeTruthy();
    expect(screen.getByText(raw)).toBeTruthy();
    // Stand-alone mode has no streams of a radio to name.
    expect(screen.queryByText(/^These streams of the radio/)).toBeNull();
  });

  it("a stream no output lists is named as another format", () => {
    installFakeBridge(BASE_HANDLERS);
    renderPanel(snapshotFixture({ ...kestrun("unsupported_bitrate"), sinks: [], targets: [] }));
    expect(
      screen.getByText("These streams of the radio use a format the app does not send yet: HD (MP3 192k)."),
    ).toBeTruthy();
  });
});

describe("banners", () => {
  it("shows dashes when the backend is unreachable without a time", () => {
    installFakeBridge(BASE_HANDLERS);
    renderPanel(snapshotFixture({ backend: { ...snapshotFixture().backend, reachable: false } }));
    expect(screen.getByText(/^No connection to Kestrun since — \(—\)\./)).toBeTruthy();
  });

  it("names unsupported streams with format and bit rate", () => {
    expect(
      unsupportedNames([
        { id: 1, name: "HD", mount: "/a", bitrate: 128, format: "aac", supported: false },
        { id: 2, name: "AAC+", mount: "/b", bitrate: 48, format: "aac", supported: false },
      ]),
    ).toBe("HD (AAC 128k), AAC+ (AAC 48k)");
  });

  it.each<[Partial<Snapshot>, boolean]>([
    [{ channels: [{ slug: "main", name: "Main" }], channel: { slug: "main", name: "Main" } }, false],
    [{ channels: [{ slug: "main", name: "Main" }], channel: { slug: "old", name: "Old" } }, true],
    [{ channels: [{ slug: "a", name: "A" }, { slug: "b", name: "B" }], channel: null }, true],
    [{ mode: "standalone", channels: [{ slug: "a", name: "A" }, { slug: "b", name: "B" }] }, false],
  ])("shows the channel picker for %j: %s", (changes, shown) => {
    installFakeBridge(BASE_HANDLERS);
    renderPanel(snapshotFixture(changes));
    expect(screen.queryByText("This computer sends to") !== null).toBe(shown);
  });
});
