import type { ReactNode } from "react";
import { Banner, ServerIcon, Spinner, classNames } from "../components";
import { logoSrc } from "../assets/logo";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction, type Mode } from "../ipc";

export interface ModeCardProps {
  title: string;
  body: string;
  icon: ReactNode;
  busy: boolean;
  onClick: () => void;
}

export function ModeCard({ title, body, icon, busy, onClick }: ModeCardProps) {
  return (
    <button
      type="button"
      disabled={busy}
      onClick={onClick}
      className={classNames(
        "flex w-full items-start gap-3 rounded-lg border border-border-1 bg-surface-1 p-4 text-left card-shadow transition-colors",
        "enabled:hover:border-accent-500 enabled:hover:bg-accent-50",
        "focus-visible:border-accent-500 focus-visible:bg-accent-50 focus-visible:outline-none focus-visible:ring-4 focus-visible:ring-accent-500/15",
        "disabled:opacity-60",
      )}
    >
      <span aria-hidden="true" className="flex size-8 shrink-0 items-center justify-center rounded-md bg-surface-2 text-fg-1">
        {icon}
      </span>
      <span className="min-w-0">
        <span className="block text-[14px] font-semibold text-fg-0">{title}</span>
        <span className="mt-0.5 block text-[12.5px] leading-snug text-fg-2">{body}</span>
      </span>
    </button>
  );
}

export function ModeChooser() {
  const { t } = useI18n();
  const choose = useAction((mode: Mode) => ipc.setMode(mode));
  return (
    <div className="mx-auto flex max-w-md flex-col gap-3 px-6 py-8">
      <img src={logoSrc} alt="" width={56} height={56} draggable={false} className="size-14 self-center" />
      <div className="mb-2 text-center">
        <h1 className="text-[20px] font-semibold tracking-tight text-fg-0">{t("standalone.mode.title")}</h1>
        <p className="mt-1 text-[13px] text-fg-2">{t("standalone.mode.subtitle")}</p>
      </div>
      <ModeCard
        title={t("standalone.mode.kestrunTitle")}
        body={t("standalone.mode.kestrunBody")}
        icon={<img src={logoSrc} alt="" width={20} height={20} draggable={false} />}
        busy={choose.busy}
        onClick={() => void choose.run("kestrun")}
      />
      <ModeCard
        title={t("standalone.mode.standaloneTitle")}
        body={t("standalone.mode.standaloneBody")}
        icon={<ServerIcon />}
        busy={choose.busy}
        onClick={() => void choose.run("standalone")}
      />
      {choose.busy && (
        <p role="status" className="flex justify-center text-fg-3">
          <Spinner />
        </p>
      )}
      {choose.error && <Banner tone="error">{errorText(t, choose.error)}</Banner>}
    </div>
  );
}
