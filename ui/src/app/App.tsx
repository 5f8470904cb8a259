import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { logoSrc } from "../assets/logo";
import { BackIcon, Banner, Button, SettingsIcon, Spinner } from "../components";
import { errorText, shellLabels, useI18n } from "../i18n";
import {
  ipc,
  ipcEvents,
  deferUnlisten,
  screenParam,
  toIpcError,
  useAppInfo,
  useSnapshot,
  usesMock,
  type AppInfo,
  type IpcError,
  type Snapshot,
  type UsageStatus,
} from "../ipc";
import type { ScreenParam } from "../ipc/prefs";
import { MainPanel } from "../panel/MainPanel";
import { ServersScreen } from "../servers/ServersScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { LoginScreen } from "./LoginScreen";
import { ModeChooser } from "./ModeChooser";
import { UsageConsent } from "./UsageConsent";
import { useThemePreference } from "./theme";

export type Screen = ScreenParam;

export interface RootInputs {
  screen: Screen;
  snapshot: Snapshot | null;
  snapshotError: IpcError | null;
  shellError: IpcError | null;
  stopRequested: boolean;
  usage: UsageStatus | null;
  info: AppInfo | null;
}

export type RootView =
  | { kind: "settings" }
  | { kind: "servers"; snapshot: Snapshot }
  | { kind: "startFailure"; error: IpcError }
  | { kind: "consent" }
  | { kind: "modeChooser" }
  | { kind: "login"; deviceName: string }
  | { kind: "main"; snapshot: Snapshot }
  | { kind: "loading" };

/** The start failure to show, from whichever source delivered it first; null when there is none. */
export function startFailureOf(inputs: RootInputs): IpcError | null {
  if (inputs.info?.coreError) return toIpcError(inputs.info.coreError);
  if (inputs.snapshot) return null;
  if (inputs.shellError) return inputs.shellError;
  if (inputs.snapshotError && inputs.snapshotError.code !== "core_unavailable") return inputs.snapshotError;
  return null;
}

/** Which screen the root shows; the first rule that matches wins. */
export function chooseView(inputs: RootInputs): RootView {
  const { screen, snapshot } = inputs;
  if (screen === "settings") return { kind: "settings" };
  if (screen === "servers" && snapshot) return { kind: "servers", snapshot };
  const failure = startFailureOf(inputs);
  if (failure) return { kind: "startFailure", error: failure };
  if (!snapshot) return { kind: "loading" };
  const showConsent =
    inputs.usage?.available === true &&
    inputs.usage.consent === null &&
    snapshot.role !== "on_air" &&
    !inputs.stopRequested &&
    inputs.shellError === null;
  if (showConsent) return { kind: "consent" };
  if (snapshot.mode === null && !snapshot.loggedIn) return { kind: "modeChooser" };
  if (!snapshot.loggedIn && snapshot.mode !== "standalone") {
    return { kind: "login", deviceName: snapshot.deviceName || inputs.info?.deviceName || "" };
  }
  return { kind: "main", snapshot };
}

function StartFailure({ error, logDir }: { error: IpcError; logDir: string | null }) {
  const { t } = useI18n();
  return (
    <div className="p-4">
      <Banner tone="error" title={t("banner.coreError")}>
        <p className="selectable">{errorText(t, error)}</p>
        {logDir && <p className="selectable mt-1.5 wrap-anywhere font-mono text-[11.5px]">{logDir}</p>}
        {error.code !== "core_unavailable" && <p className="mt-1.5">{t("errors.core_unavailable")}</p>}
      </Banner>
    </div>
  );
}

function Loading() {
  const { t } = useI18n();
  return (
    <div role="status" className="flex h-full items-center justify-center gap-2 text-[13px] text-fg-3">
      <Spinner />
      {t("common.loading")}
    </div>
  );
}

export function App() {
  const { t, lang } = useI18n();
  const [screen, setScreen] = useState<Screen>(screenParam);
  const [stopRequested, setStopRequested] = useState(false);
  const [shellError, setShellError] = useState<IpcError | null>(null);
  const [usage, setUsage] = useState<UsageStatus | null>(null);
  const { snapshot, error: snapshotError } = useSnapshot();
  const info = useAppInfo();
  const [themePref, setThemePref] = useThemePreference();

  useEffect(() => {
    const stopA = deferUnlisten(
      ipcEvents.requestStop(() => {
        setScreen("main");
        setStopRequested(true);
      }),
    );
    const stopB = deferUnlisten(
      ipcEvents.shellError((error) => {
        setScreen("main");
        setShellError(error);
      }),
    );
    return () => {
      stopA();
      stopB();
    };
  }, []);

  // Asked again on every change of screen, so a choice made in the settings counts at once.
  useEffect(() => {
    let live = true;
    ipc.usageStatsStatus().then(
      (status) => {
        if (live) setUsage(status);
      },
      () => {
        if (live) setUsage(null);
      },
    );
    return () => {
      live = false;
    };
  }, [screen]);

  // The tray and the application's dialogs speak the page's language.
  useEffect(() => {
    ipc.setShellLabels(shellLabels(t)).catch(() => undefined);
  }, [t, lang]);

  const onShellEventsHandled = useCallback(() => {
    setStopRequested(false);
    setShellError(null);
  }, []);
  const openServers = useCallback(() => setScreen("servers"), []);
  const openMain = useCallback(() => setScreen("main"), []);

  const view = chooseView({ screen, snapshot, snapshotError, shellError, stopRequested, usage, info });
  const mainRef = useRef<HTMLElement>(null);
  // The screens share one scrolling area: a new screen starts at its top, not
  // where the previous one was left.
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [view.kind]);
  const standAlone = snapshot?.mode === "standalone";
  const onMain = screen === "main";
  const title =
    screen === "settings" ? t("settings.title") : screen === "servers" ? t("standalone.profiles.title") : t("app.name");
  const subtitle = onMain ? (standAlone ? t("standalone.header.subtitle") : (snapshot?.radio?.name ?? "")) : "";

  let body;
  switch (view.kind) {
    case "settings":
      body = (
        <SettingsScreen
          snapshot={snapshot}
          info={info}
          themePref={themePref}
          setThemePref={setThemePref}
          onOpenServers={standAlone ? openServers : undefined}
        />
      );
      break;
    case "servers":
      body = <ServersScreen snapshot={view.snapshot} />;
      break;
    case "startFailure":
      body = <StartFailure error={view.error} logDir={info?.logDir ?? null} />;
      break;
    case "consent":
      body = <UsageConsent onDone={(consent) => setUsage({ available: true, consent })} />;
      break;
    case "modeChooser":
      body = <ModeChooser />;
      break;
    case "login":
      body = <LoginScreen deviceName={view.deviceName} />;
      break;
    case "main":
      body = (
        <MainPanel
          snapshot={view.snapshot}
          stopRequested={stopRequested}
          shellError={shellError}
          onShellEventsHandled={onShellEventsHandled}
          onOpenServers={openServers}
        />
      );
      break;
    case "loading":
      body = <Loading />;
      break;
  }

  return (
    <div className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center gap-2.5 border-b border-border-1 bg-surface-1 px-3">
        {onMain ? (
          <img src={logoSrc} alt="" width={28} height={28} draggable={false} className="size-7 shrink-0" />
        ) : (
          <Button variant="ghost" size="sm" onClick={openMain} aria-label={t("common.back")} className="shrink-0">
            <BackIcon />
            {t("common.back")}
          </Button>
        )}
        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-semibold text-fg-0">{title}</p>
          {subtitle !== "" && <p className="truncate text-[11.5px] text-fg-3">{subtitle}</p>}
        </div>
        {usesMock && (
          <span className="shrink-0 rounded-sm bg-warning-50 px-1.5 py-0.5 font-mono text-[10px] text-warning-700">
            mock
          </span>
        )}
        {onMain && (
          <Button
            variant="ghost"
            size="sm"
            onClick={() => setScreen("settings")}
            aria-label={t("common.settings")}
            title={t("common.settings")}
            className="shrink-0"
          >
            <SettingsIcon />
          </Button>
        )}
      </header>
      <main ref={mainRef} className="min-h-0 flex-1 overflow-y-auto overflow-x-hidden">{body}</main>
    </div>
  );
}
