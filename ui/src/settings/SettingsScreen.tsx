import { useEffect, useId, useState, type ReactNode } from "react";
import { legalPageUrl } from "../shared";
import { AccountCard } from "../cloud/AccountCard";
import { Banner, Button, Card, ConfirmDialog, CopyButton, Spinner, Switch } from "../components";
import { LANGS, errorText, useI18n, type Lang } from "../i18n";
import { ipc, useAction, type AppInfo, type IpcError, type ReleaseNotice, type Snapshot, type UsageStatus } from "../ipc";
import { THEMES, type ThemePref } from "../ipc/prefs";
import { ReleaseBanner } from "../notices/ReleaseBanner";

export interface SettingsScreenProps {
  snapshot: Snapshot | null;
  info: AppInfo | null;
  themePref: ThemePref;
  setThemePref: (pref: ThemePref) => void;
  /** Present only in stand-alone mode. */
  onOpenServers?: () => void;
}

const selectClass =
  "h-8 rounded-md border border-border-1 bg-surface-1 px-2 text-[13px] text-fg-0 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15";

export function SettingsRow({ label, htmlFor, children }: { label: ReactNode; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="flex min-h-9 items-center justify-between gap-3 py-1 text-[13px]">
      {htmlFor ? (
        <label htmlFor={htmlFor} className="shrink-0 font-medium text-fg-1">
          {label}
        </label>
      ) : (
        <span className="shrink-0 font-medium text-fg-1">{label}</span>
      )}
      <div className="flex min-w-0 items-center justify-end gap-2 text-right text-fg-0">{children}</div>
    </div>
  );
}

export function PathRow({ label, path }: { label: ReactNode; path: string }) {
  const { t } = useI18n();
  return (
    <div className="py-1 text-[13px]">
      <div className="flex items-center justify-between gap-3">
        <span className="font-medium text-fg-1">{label}</span>
        <CopyButton text={path} label={t("settings.copy")} copiedLabel={t("settings.copied")} />
      </div>
      <p className="selectable wrap-anywhere font-mono text-[11.5px] text-fg-2">{path}</p>
    </div>
  );
}

const THEME_LABEL = {
  system: "settings.themeSystem",
  light: "settings.themeLight",
  dark: "settings.themeDark",
} as const;

export function SettingsScreen({ snapshot, info, themePref, setThemePref, onOpenServers }: SettingsScreenProps) {
  const { t, lang, setLang } = useI18n();
  const id = useId();
  const [autostart, setAutostartValue] = useState<boolean | null>(null);
  const [usage, setUsage] = useState<UsageStatus | null>(null);
  const [release, setRelease] = useState<"unchecked" | "none" | ReleaseNotice>("unchecked");
  const [error, setError] = useState<IpcError | null>(null);
  const [askMode, setAskMode] = useState(false);
  const [askLogout, setAskLogout] = useState(false);

  const autostartAction = useAction((on: boolean) => ipc.setAutostart(on), setError);
  const usageAction = useAction((on: boolean) => ipc.setUsageStats(on), setError);
  const modeAction = useAction((mode: "kestrun" | "standalone") => ipc.setMode(mode), setError);
  const logoutAction = useAction(() => ipc.logout(), setError);
  const checkAction = useAction(() => ipc.checkRelease(), setError);

  useEffect(() => {
    let live = true;
    ipc.getAutostart().then(
      (v) => live && setAutostartValue(v),
      () => live && setAutostartValue(null),
    );
    ipc.usageStatsStatus().then(
      (s) => live && setUsage(s),
      () => live && setUsage(null),
    );
    return () => {
      live = false;
    };
  }, []);

  const busy = snapshot?.busy ?? false;
  const mode = snapshot?.mode ?? null;
  const standAlone = mode === "standalone";
  const target = standAlone ? "kestrun" : "standalone";

  const changeAutostart = async (on: boolean) => {
    setAutostartValue(on);
    const r = await autostartAction.run(on);
    if (!r.ok) setAutostartValue(!on);
  };
  const changeUsage = async (on: boolean) => {
    const before = usage;
    if (usage) setUsage({ ...usage, consent: on });
    const r = await usageAction.run(on);
    if (!r.ok) setUsage(before);
  };
  const check = async () => {
    const r = await checkAction.run();
    if (r.ok) setRelease(r.value ?? "none");
  };

  return (
    <div className="flex flex-col gap-3 p-3">
      {error && <Banner tone="error">{errorText(t, error)}</Banner>}

      <Card title={t("settings.general")}>
        <div className="divide-y divide-border-1">
          <div className="pb-1">
            <SettingsRow label={t("settings.startAtLogin")} htmlFor={`${id}-autostart`}>
              <Switch
                id={`${id}-autostart`}
                checked={autostart === true}
                disabled={autostart === null}
                aria-describedby={`${id}-autostart-hint`}
                onChange={(on) => void changeAutostart(on)}
              />
            </SettingsRow>
            <p id={`${id}-autostart-hint`} className="text-[11.5px] leading-snug text-fg-3">
              {t("settings.startAtLoginHint")}
            </p>
          </div>
          <SettingsRow label={t("settings.language")} htmlFor={`${id}-lang`}>
            <select id={`${id}-lang`} className={selectClass} value={lang} onChange={(e) => setLang(e.target.value as Lang)}>
              {LANGS.map((l) => (
                <option key={l} value={l}>
                  {t(`language.${l}`)}
                </option>
              ))}
            </select>
          </SettingsRow>
          <SettingsRow label={t("settings.theme")} htmlFor={`${id}-theme`}>
            <select
              id={`${id}-theme`}
              className={selectClass}
              value={themePref}
              onChange={(e) => setThemePref(e.target.value as ThemePref)}
            >
              {THEMES.map((th) => (
                <option key={th} value={th}>
                  {t(THEME_LABEL[th])}
                </option>
              ))}
            </select>
          </SettingsRow>
          {usage?.available && (
            <div className="pt-1">
              <SettingsRow label={t("usage.share")} htmlFor={`${id}-usage`}>
                <Switch
                  id={`${id}-usage`}
                  checked={usage.consent === true}
                  disabled={usageAction.busy}
                  aria-describedby={`${id}-usage-hint`}
                  onChange={(on) => void changeUsage(on)}
                />
              </SettingsRow>
              <p id={`${id}-usage-hint`} className="text-[11.5px] leading-snug text-fg-3">
                {t("usage.settingsHint")} <span className="selectable wrap-anywhere font-mono">{legalPageUrl(lang)}</span>
              </p>
            </div>
          )}
        </div>
      </Card>

      {snapshot && (
        <Card title={t("standalone.settings.mode")}>
          <SettingsRow label={t("standalone.settings.mode")}>
            {mode === "standalone"
              ? t("standalone.settings.modeStandalone")
              : mode === "kestrun"
                ? t("standalone.settings.modeKestrun")
                : t("standalone.settings.modeNone")}
          </SettingsRow>
          {standAlone && (
            <SettingsRow label={t("standalone.settings.servers")}>
              <span>{t("standalone.settings.serversCount", { count: snapshot.profiles.length })}</span>
              {onOpenServers && (
                <Button size="sm" onClick={onOpenServers}>
                  {t("standalone.sinks.manage")}
                </Button>
              )}
            </SettingsRow>
          )}
          {mode !== null && (
            <div className="mt-2">
              <Button
                disabled={busy || modeAction.busy}
                aria-describedby={busy ? `${id}-mode-busy` : undefined}
                onClick={() => setAskMode(true)}
              >
                {standAlone ? t("standalone.settings.switchToKestrun") : t("standalone.settings.switchToStandalone")}
              </Button>
              {busy && (
                <p id={`${id}-mode-busy`} className="mt-1.5 text-[11.5px] text-fg-3">
                  {t("standalone.settings.switchBusy")}
                </p>
              )}
            </div>
          )}
        </Card>
      )}

      <Card title={t("settings.device")}>
        <SettingsRow label={t("settings.deviceName")}>
          <span className="selectable truncate font-mono text-[12.5px]">
            {snapshot?.deviceName || info?.deviceName || "—"}
          </span>
        </SettingsRow>
        {snapshot?.radio && (
          <>
            <SettingsRow label={t("settings.radio")}>
              <span className="truncate">{snapshot.radio.name}</span>
            </SettingsRow>
            {standAlone && snapshot.loggedIn && (
              <p className="text-right text-[11.5px] text-fg-3">
                {t("standalone.settings.kestrunKept", { radio: snapshot.radio.name })}
              </p>
            )}
          </>
        )}
        <SettingsRow label={t("settings.backend")}>
          <span className="selectable wrap-anywhere font-mono text-[11.5px]">
            {info?.backendUrl || snapshot?.backend.url || "—"}
          </span>
        </SettingsRow>
      </Card>

      <AccountCard />

      <Card title={t("settings.updates")}>
        <div className="flex items-center justify-between gap-3 text-[13px]">
          <span className="min-w-0 text-fg-1">
            {release === "none" ? t("settings.upToDate") : `${t("settings.version")} ${info?.version ?? ""}`}
          </span>
          <Button size="sm" className="shrink-0" disabled={checkAction.busy} onClick={() => void check()}>
            {checkAction.busy && <Spinner />}
            {checkAction.busy ? t("settings.checking") : t("settings.checkNow")}
          </Button>
        </div>
        {typeof release === "object" && (
          <div className="mt-3">
            <ReleaseBanner notice={release} allowLater={false} />
          </div>
        )}
      </Card>

      <Card title={t("settings.about")}>
        <SettingsRow label={t("settings.version")}>
          <span className="selectable tabular text-[12.5px]">{info ? `${info.version} (${info.gitSha})` : "—"}</span>
        </SettingsRow>
        <SettingsRow label={t("settings.os")}>
          <span className="truncate">{info?.os ?? "—"}</span>
        </SettingsRow>
        <SettingsRow label={t("settings.crashReports")}>{info?.crashReports ? t("settings.on") : t("settings.off")}</SettingsRow>
        {info && (
          <>
            <PathRow label={t("settings.dataDir")} path={info.dataDir} />
            <PathRow label={t("settings.logDir")} path={info.logDir} />
          </>
        )}
      </Card>

      <Card title={t("settings.account")}>
        {snapshot?.loggedIn && (
          <div className="mb-3 border-b border-border-1 pb-3">
            <Button
              disabled={busy}
              aria-describedby={busy ? `${id}-logout-busy` : undefined}
              onClick={() => setAskLogout(true)}
            >
              {t("settings.logout")}
            </Button>
            {busy && (
              <p id={`${id}-logout-busy`} className="mt-1.5 text-[11.5px] text-fg-3">
                {t("settings.logoutBusy")}
              </p>
            )}
          </div>
        )}
        <Button variant="ghost" className="-ml-3" onClick={() => void ipc.quitApp()}>
          {t("settings.quit")}
        </Button>
        <p className="mt-1 text-[11.5px] leading-snug text-fg-3">
          {info?.trayAvailable === false ? t("settings.quitHintNoTray") : t("settings.quitHint")}
        </p>
      </Card>

      <ConfirmDialog
        open={askMode && !busy}
        title={
          target === "standalone"
            ? t("standalone.settings.switchTitleStandalone")
            : t("standalone.settings.switchTitleKestrun")
        }
        body={
          target === "standalone" ? t("standalone.settings.switchBodyStandalone") : t("standalone.settings.switchBodyKestrun")
        }
        confirmLabel={
          target === "standalone" ? t("standalone.settings.switchToStandalone") : t("standalone.settings.switchToKestrun")
        }
        cancelLabel={t("common.cancel")}
        busy={modeAction.busy}
        onConfirm={async () => {
          await modeAction.run(target);
          setAskMode(false);
        }}
        onCancel={() => setAskMode(false)}
      />
      <ConfirmDialog
        open={askLogout && !busy}
        title={t("settings.logoutConfirmTitle")}
        body={t("settings.logoutConfirmBody", { radio: snapshot?.radio?.name ?? "" })}
        confirmLabel={t("settings.logout")}
        cancelLabel={t("common.cancel")}
        busy={logoutAction.busy}
        onConfirm={async () => {
          await logoutAction.run();
          setAskLogout(false);
        }}
        onCancel={() => setAskLogout(false)}
      />
    </div>
  );
}
