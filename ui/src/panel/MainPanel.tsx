import { useCallback, useEffect, useId, useRef, useState } from "react";
import { ActivityIcon, Banner, Button, Card, ConfirmDialog, Spinner, classNames } from "../components";
import {
  errorText,
  formatClockTime,
  formatRelativeTime,
  useI18n,
  warningText,
  type TextKey,
} from "../i18n";
import { ipc, useAction, useNow, useReleaseNotice, useUpdateAvailable, type IpcError, type Snapshot } from "../ipc";
import { GainControl } from "../audio/GainControl";
import { InputSelector } from "../audio/InputSelector";
import { LevelMeters } from "../audio/LevelMeters";
import { LoudnessControl } from "../audio/LoudnessControl";
import { captureErrorText } from "../shared";
import { ChannelPicker } from "../channel/ChannelPicker";
import { TitlesCard } from "../channel/TitlesCard";
import { ReleaseBanner } from "../notices/ReleaseBanner";
import { UpdateBanner } from "../notices/UpdateBanner";
import { ServersPanel } from "./ServersPanel";
import { StreamsTable } from "./StreamsTable";
import { useOnAirPulse } from "./onAirPulse";
import { goOnAirBlockerText, panelStatus, statusHint, statusText, type PanelStatus } from "./status";

export const ERROR_BAR_MS = 10_000;
export const GOING_ON_AIR_MS = 4_000;

export interface MainPanelProps {
  snapshot: Snapshot;
  stopRequested: boolean;
  shellError: IpcError | null;
  onShellEventsHandled: () => void;
  onOpenServers: () => void;
}

const FRAMES: Record<PanelStatus, string> = {
  on_air: "border-error-500/50 bg-error-50",
  stopped: "border-warning-500/50 bg-warning-50",
  connecting: "border-warning-500/50 bg-warning-50",
  blocked: "border-error-500 bg-surface-1",
  standby: "border-border-1 bg-surface-1",
};

const DOTS: Record<PanelStatus, string> = {
  on_air: "bg-error-500 onair-dot",
  connecting: "bg-warning-500 onair-dot",
  blocked: "bg-error-500",
  stopped: "bg-warning-500",
  standby: "bg-fg-3",
};

/** The states whose dot carries the pulsing ring (`onair-dot` above). */
const PULSING: ReadonlySet<PanelStatus> = new Set<PanelStatus>(["on_air", "connecting"]);

const LINES: Record<PanelStatus, string> = {
  on_air: "text-error-700",
  blocked: "text-error-700",
  stopped: "text-warning-700",
  connecting: "text-warning-700",
  standby: "text-fg-0",
};

/** The error bar: the last failure of any action here, gone after 10 s or at the next action. */
function useErrorBar(): [IpcError | null, (error: IpcError | null) => void] {
  const [error, setError] = useState<IpcError | null>(null);
  useEffect(() => {
    if (!error) return;
    const timer = setTimeout(() => setError(null), ERROR_BAR_MS);
    return () => clearTimeout(timer);
  }, [error]);
  return [error, setError];
}

/**
 * True from a successful go-on-air until the snapshot shows the air or a
 * handover, or for 4 s at most, so the button cannot be pressed twice.
 */
function useGoingOnAir(role: Snapshot["role"], hasTransition: boolean): [boolean, () => void] {
  const [since, setSince] = useState<number | null>(null);
  useEffect(() => {
    if (since === null) return;
    if (role === "on_air" || hasTransition) {
      setSince(null);
      return;
    }
    const timer = setTimeout(() => setSince(null), GOING_ON_AIR_MS);
    return () => clearTimeout(timer);
  }, [since, role, hasTransition]);
  return [since !== null, useCallback(() => setSince(Date.now()), [])];
}

/** "HD (AAC 128k), SD (AAC 48k)" */
export function unsupportedNames(streams: Snapshot["streams"]): string {
  return streams.map((s) => `${s.name} (${s.format.toUpperCase()} ${s.bitrate}k)`).join(", ");
}

/** The banner of each reason a stream of the radio is never sent, in the order the core judges them. */
const UNSUPPORTED_BANNERS = {
  unsupported_format: "banner.unsupported",
  unsupported_by_backend: "banner.unsupportedByBackend",
  unsupported_bitrate: "banner.unsupportedBitrate",
} as const satisfies Record<string, TextKey>;
type UnsupportedCode = keyof typeof UNSUPPORTED_BANNERS;

/**
 * The radio's streams that are never sent, grouped by the reason their
 * outputs carry; a stream no output lists (there is no target) counts as
 * another format, the reason the streams list alone can tell.
 */
export function unsupportedByReason(
  streams: Snapshot["streams"],
  sinks: Snapshot["sinks"],
): [TextKey, Snapshot["streams"]][] {
  const groups = new Map<UnsupportedCode, Snapshot["streams"]>();
  for (const stream of streams) {
    if (stream.supported) continue;
    const code = sinks.find((k) => k.streamId === stream.id && k.state === "unsupported")?.errorCode;
    const reason: UnsupportedCode =
      code && Object.hasOwn(UNSUPPORTED_BANNERS, code) ? (code as UnsupportedCode) : "unsupported_format";
    groups.set(reason, [...(groups.get(reason) ?? []), stream]);
  }
  return (Object.keys(UNSUPPORTED_BANNERS) as UnsupportedCode[])
    .filter((code) => groups.has(code))
    .map((code) => [UNSUPPORTED_BANNERS[code], groups.get(code) ?? []]);
}

export function MainPanel({ snapshot, stopRequested, shellError, onShellEventsHandled, onOpenServers }: MainPanelProps) {
  const { t, locale } = useI18n();
  const blockerId = useId();
  const now = useNow();
  const [update] = useUpdateAvailable();
  const notice = useReleaseNotice();
  const [errorBar, setErrorBar] = useErrorBar();
  const [stopAsked, setStopAsked] = useState(false);
  const [goingOnAir, markGoingOnAir] = useGoingOnAir(snapshot.role, snapshot.transition !== null);
  const goOnAir = useAction(() => ipc.goOnAir(), setErrorBar);
  const stop = useAction(() => ipc.localStop(), setErrorBar);

  // The root's events are taken over once: a stop request opens the
  // confirmation, a shell error stands in the error bar.
  const handed = useRef(onShellEventsHandled);
  handed.current = onShellEventsHandled;
  useEffect(() => {
    if (!stopRequested && !shellError) return;
    if (stopRequested) setStopAsked(true);
    if (shellError) setErrorBar(shellError);
    handed.current();
  }, [stopRequested, shellError, onShellEventsHandled, setErrorBar]);

  const standAlone = snapshot.mode === "standalone";
  const status = panelStatus(snapshot);
  const dot = useRef<HTMLSpanElement>(null);
  useOnAirPulse(dot, PULSING.has(status));
  const blocker = snapshot.goOnAirBlocker;
  const busyGoing = goOnAir.busy || goingOnAir;
  const onAir = snapshot.role === "on_air";
  const reason = snapshot.notSendingReason;
  const { input, backend, transition } = snapshot;
  const pickerShown =
    !standAlone &&
    (snapshot.channels.length > 1 ||
      (snapshot.channel !== null && !snapshot.channels.some((c) => c.slug === snapshot.channel?.slug)));
  const unsupported = standAlone ? [] : unsupportedByReason(snapshot.streams, snapshot.sinks);

  const inputLostText =
    input.state !== "lost"
      ? null
      : (captureErrorText(t, input) ??
        (input.device ? t("input.lost", { device: input.device }) : t("input.lostNoDevice")));
  const unreachable = !standAlone && !backend.reachable;
  const lastError =
    snapshot.lastError && !errorBar && !(reason && snapshot.lastError.code === reason) ? snapshot.lastError : null;

  const startGoOnAir = async () => {
    const result = await goOnAir.run();
    if (result.ok) markGoingOnAir();
  };

  return (
    <div className="relative flex min-h-full flex-col gap-3 p-3">
      {inputLostText && <Banner tone="error">{inputLostText}</Banner>}
      {!standAlone && backend.revoked && (
        <Banner tone="error" title={t("banner.revoked.title")}>
          {t("banner.revoked.body")}
        </Banner>
      )}
      {unreachable && (
        <Banner tone="warning" live>
          {t("banner.unreachable", {
            time: formatClockTime(backend.unreachableSince, locale) || "—",
            ago: formatRelativeTime(backend.unreachableSince, locale, now) || "—",
          })}
        </Banner>
      )}
      {!standAlone && snapshot.updateRequired && <Banner tone="warning">{t("banner.updateRequired")}</Banner>}
      {unsupported.map(([key, streams]) => (
        <Banner key={key} tone="info">
          {t(key, { names: unsupportedNames(streams) })}
        </Banner>
      ))}
      {snapshot.warnings.map((w, i) => (
        <Banner key={`${w.code}-${i}`} tone="info">
          <span className="selectable">{warningText(t, w)}</span>
        </Banner>
      ))}
      {update ? <UpdateBanner update={update} snapshot={snapshot} /> : notice && <ReleaseBanner notice={notice} />}

      <section
        aria-labelledby={`${blockerId}-status`}
        className={classNames("rounded-lg border p-4 card-shadow", FRAMES[status])}
      >
        <div className="flex items-center gap-3">
          <span ref={dot} aria-hidden="true" className={classNames("size-4 shrink-0 rounded-full", DOTS[status])} />
          <p
            id={`${blockerId}-status`}
            role="status"
            aria-live="polite"
            className={classNames("min-w-0 text-[24px] font-bold leading-tight tracking-tight", LINES[status])}
          >
            {statusText(t, status, standAlone)}
          </p>
        </div>
        <p className="mt-1 truncate text-[12px] text-fg-3">{t("status.device", { name: snapshot.deviceName })}</p>
        <p className="mt-2 text-[13px] leading-snug text-fg-1">{statusHint(t, snapshot)}</p>
        {transition?.yourPart === "release" && (
          <div className="mt-3">
            <Banner tone="info" live title={t("transition.release.title")}>
              {t("transition.release.body")}
            </Banner>
          </div>
        )}
        {transition?.yourPart === "take" && (
          <div className="mt-3">
            <Banner tone="info" live title={t("transition.take.title")}>
              {transition.state === "released" ? t("transition.take.released") : t("transition.take.requested")}
            </Banner>
          </div>
        )}
        <div className="mt-4">
          {onAir ? (
            <Button variant="danger" size="lg" className="w-full" onClick={() => setStopAsked(true)}>
              {t("actions.stop")}
            </Button>
          ) : (
            <>
              <Button
                variant="primary"
                size="lg"
                className="w-full"
                disabled={blocker !== null || busyGoing}
                aria-describedby={blocker ? `${blockerId}-blocker` : undefined}
                onClick={() => void startGoOnAir()}
              >
                {busyGoing && <Spinner />}
                {busyGoing ? t("actions.going") : t("actions.goOnAir")}
              </Button>
              {blocker && (
                <p id={`${blockerId}-blocker`} className="mt-2 text-center text-[12.5px] text-fg-2">
                  {goOnAirBlockerText(t, snapshot)}
                </p>
              )}
            </>
          )}
        </div>
        {lastError && <p className="selectable mt-3 text-[12px] text-error-700">{errorText(t, lastError)}</p>}
      </section>

      {pickerShown && (
        <ChannelPicker
          channel={snapshot.channel ?? null}
          channels={snapshot.channels}
          pending={snapshot.channelPending ?? null}
          locked={onAir ? "on_air" : transition ? "transition" : null}
          busy={busyGoing}
          onError={setErrorBar}
        />
      )}

      <Card title={t("levels.title")} icon={<ActivityIcon />}>
        <LevelMeters active={input.state === "ok"} />
        <GainControl gainDb={snapshot.gainDb} synced={snapshot.appliedRev >= snapshot.desiredRev} onError={setErrorBar} />
        <LoudnessControl loudness={snapshot.loudness} onError={setErrorBar} />
      </Card>
      <InputSelector input={input} onError={setErrorBar} />
      <TitlesCard title={snapshot.title} onError={setErrorBar} />
      {standAlone ? (
        <ServersPanel sinks={snapshot.sinks} profiles={snapshot.profiles} onManage={onOpenServers} />
      ) : (
        <StreamsTable sinks={snapshot.sinks} streams={snapshot.streams} targets={snapshot.targets} />
      )}

      {errorBar && (
        // The tint is translucent in the dark theme: an opaque surface underneath
        // keeps the cards that scroll behind the bar from showing through.
        <div className="sticky bottom-3 z-10 mt-auto rounded-md bg-surface-1 shadow-lg">
          <div
            role="alert"
            className="flex items-start gap-2 rounded-md border border-error-500/50 bg-error-50 px-3 py-2 text-[12.5px] text-error-700"
          >
            <p className="selectable min-w-0 flex-1 break-words">{errorText(t, errorBar)}</p>
            <Button size="sm" variant="ghost" className="-my-1 shrink-0" onClick={() => setErrorBar(null)}>
              {t("common.dismiss")}
            </Button>
          </div>
        </div>
      )}

      <ConfirmDialog
        open={stopAsked && onAir}
        tone="danger"
        title={standAlone ? t("standalone.stopDialog.title") : t("stopDialog.title")}
        body={standAlone ? t("standalone.stopDialog.body") : t("stopDialog.body")}
        confirmLabel={t("stopDialog.confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          setStopAsked(false);
          void stop.run();
        }}
        onCancel={() => setStopAsked(false)}
      />
    </div>
  );
}
