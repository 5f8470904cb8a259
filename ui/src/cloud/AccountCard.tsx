import { useState } from "react";
import { Badge, Banner, Button, Card, ConfirmDialog, CopyButton, LinkIcon, Spinner, type BadgeTone } from "../components";
import { formatRelativeTime, parseTime, useI18n } from "../i18n";
import { ipc, useAction, useNow, type CloudStatus } from "../ipc";
import { cloudErrorText, useCloudStatus } from "./cloud";

export interface LinkStepsProps {
  status: CloudStatus;
  onCancel: () => void;
  cancelling: boolean;
  error: string | null;
}

/** Whole minutes until the code expires, or null when the time is unknown. */
export function minutesLeft(expiresAt: string | null, now: number): number | null {
  const at = parseTime(expiresAt);
  if (at === null) return null;
  return Math.max(0, Math.floor((at - now) / 60_000));
}

export function LinkSteps({ status, onCancel, cancelling, error }: LinkStepsProps) {
  const { t } = useI18n();
  const now = useNow(1_000);
  const address = status.verificationUrlComplete ?? status.verificationUrl ?? "";
  const prefilled = status.verificationUrlComplete !== null && status.verificationUrlComplete !== status.verificationUrl;
  const minutes = minutesLeft(status.expiresAt, now);
  const copy = { label: t("cloud.screen.copy"), copiedLabel: t("cloud.screen.copied") };
  return (
    <div className="flex flex-col gap-3 text-[13px]">
      <h3 className="text-[14px] font-semibold text-fg-0">{t("cloud.screen.title")}</h3>
      <ol className="ml-5 flex list-decimal flex-col gap-3 text-fg-1">
        <li>
          <p>{t("cloud.screen.step1")}</p>
          <div className="mt-1.5 flex items-start gap-2 rounded-md bg-surface-2 px-3 py-2">
            <span className="selectable min-w-0 flex-1 wrap-anywhere font-mono text-[12px]">{address}</span>
            <CopyButton text={address} {...copy} />
          </div>
        </li>
        <li>
          <p>{prefilled ? t("cloud.screen.step2Prefilled") : t("cloud.screen.step2")}</p>
          <div className="mt-1.5 flex items-center gap-2 rounded-md border border-accent-500/40 bg-accent-50 px-3 py-2">
            <span
              aria-live="polite"
              className="selectable min-w-0 flex-1 font-mono text-[24px] font-bold tracking-[0.12em] text-accent-700"
            >
              {status.userCode}
            </span>
            <CopyButton text={status.userCode ?? ""} {...copy} />
          </div>
        </li>
      </ol>
      <p role="status" className="flex items-center gap-2 text-fg-2">
        <Spinner />
        {t("cloud.screen.waiting")}
      </p>
      {minutes !== null && (
        <p className="text-[12px] text-fg-3">
          {minutes >= 1 ? t("cloud.screen.expires", { minutes }) : t("cloud.screen.expiresSoon")}
        </p>
      )}
      {error && <p className="selectable text-[12px] text-warning-700">{error}</p>}
      <div>
        <Button disabled={cancelling} onClick={onCancel}>
          {t("common.cancel")}
        </Button>
      </div>
    </div>
  );
}

export function AccountCard() {
  const { t, locale } = useI18n();
  const now = useNow();
  const status = useCloudStatus();
  const [localError, setLocalError] = useState<{ code: string; detail: string | null } | null>(null);
  const [confirmUnlink, setConfirmUnlink] = useState(false);
  const start = useAction(() => ipc.cloudLinkStart(), setLocalError);
  const cancel = useAction(() => ipc.cloudLinkCancel(), setLocalError);
  const unlink = useAction(() => ipc.cloudUnlink(), setLocalError);
  if (!status) return null;

  const standAlone = status.mode === "standalone";
  const shownError = localError ?? status.lastError;
  const errorTextShown = shownError ? cloudErrorText(t, shownError) : null;
  const linked = status.state === "linked";
  const badgeTone: BadgeTone = standAlone ? (status.lastError ? "warning" : "success") : "neutral";

  const linkButton = (label: string, disabled: boolean) => (
    <Button variant="primary" disabled={start.busy || disabled} onClick={() => void start.run()}>
      {start.busy && <Spinner />}
      {start.busy ? t("cloud.requesting") : label}
    </Button>
  );

  let body;
  if (status.state === "linking") {
    body = (
      <LinkSteps status={status} cancelling={cancel.busy} error={errorTextShown} onCancel={() => void cancel.run()} />
    );
  } else if (linked) {
    body = (
      <div className="flex flex-col items-start gap-2 text-[13px]">
        <p className="text-fg-1">
          {status.email ? t("cloud.linkedTo", { email: status.email }) : t("cloud.linkedNoEmail")}
        </p>
        {standAlone ? (
          <p className="text-[12px] text-fg-3">
            {status.lastOk
              ? t("cloud.lastContact", { ago: formatRelativeTime(status.lastOk, locale, now) || "—" })
              : t("cloud.notYet")}
          </p>
        ) : (
          <p className="text-[12px] text-fg-3">{t("cloud.paused")}</p>
        )}
        {standAlone && errorTextShown && <p className="selectable text-[12px] text-warning-700">{errorTextShown}</p>}
        <Button disabled={unlink.busy} onClick={() => setConfirmUnlink(true)}>
          {unlink.busy && <Spinner />}
          {t("cloud.unlink")}
        </Button>
      </div>
    );
  } else if (status.state === "revoked") {
    body = (
      <div className="flex flex-col gap-3">
        <Banner tone="warning" title={t("cloud.revokedTitle")}>
          {status.email ? t("cloud.revokedBody", { email: status.email }) : t("cloud.revokedBodyNoEmail")}
          {localError && <p className="selectable mt-1">{cloudErrorText(t, localError)}</p>}
        </Banner>
        <div className="flex flex-wrap gap-2">
          {linkButton(t("cloud.linkAgain"), !standAlone)}
          <Button variant="ghost" disabled={unlink.busy} onClick={() => void unlink.run()}>
            {t("cloud.forget")}
          </Button>
        </div>
      </div>
    );
  } else if (standAlone) {
    body = (
      <div className="flex flex-col items-start gap-2.5 text-[13px] text-fg-1">
        <p>{t("cloud.intro")}</p>
        <ul className="ml-5 list-disc space-y-1 text-fg-2">
          <li>{t("cloud.feature.dashboard")}</li>
          <li>{t("cloud.feature.alerts")}</li>
          <li>{t("cloud.feature.heard")}</li>
        </ul>
        {errorTextShown && <p className="selectable text-[12px] text-warning-700">{errorTextShown}</p>}
        {linkButton(t("cloud.link"), false)}
        <p className="text-[11.5px] text-fg-3">{t("cloud.neverAffects")}</p>
      </div>
    );
  } else {
    body = (
      <p className="text-[13px] text-fg-2">{status.mode === "kestrun" ? t("cloud.managed") : t("cloud.standaloneOnly")}</p>
    );
  }

  return (
    <Card
      title={t("cloud.title")}
      icon={<LinkIcon />}
      aside={
        linked ? (
          <Badge tone={badgeTone} title={status.email ?? undefined}>
            {status.email ?? t("cloud.linkedNoEmail")}
          </Badge>
        ) : (
          <Badge tone="accent" dot={false}>
            {t("cloud.free")}
          </Badge>
        )
      }
    >
      {body}
      <ConfirmDialog
        open={confirmUnlink && linked}
        title={t("cloud.unlinkConfirmTitle")}
        body={t("cloud.unlinkConfirmBody")}
        confirmLabel={t("cloud.unlink")}
        cancelLabel={t("common.cancel")}
        busy={unlink.busy}
        onConfirm={async () => {
          await unlink.run();
          setConfirmUnlink(false);
        }}
        onCancel={() => setConfirmUnlink(false)}
      />
    </Card>
  );
}
