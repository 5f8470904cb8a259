import { Banner, Button, Spinner } from "../components";
import { logoSrc } from "../assets/logo";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction } from "../ipc";
import { legalPageUrl } from "../shared";

// Long answers wrap to two lines in a narrow window instead of overflowing.
const WRAPPING = "h-auto min-h-11 py-2 text-[14px] leading-tight";

export interface UsageConsentProps {
  /** Called with the answer once the application has stored it. */
  onDone: (consent: boolean) => void;
}

export function UsageConsent({ onDone }: UsageConsentProps) {
  const { t, lang } = useI18n();
  const answer = useAction((consent: boolean) => ipc.setUsageStats(consent));
  const choose = async (consent: boolean) => {
    const result = await answer.run(consent);
    if (result.ok) onDone(consent);
  };
  return (
    <div className="mx-auto flex max-w-md flex-col gap-4 px-6 py-8">
      <img src={logoSrc} alt="" width={56} height={56} draggable={false} className="size-14 self-center" />
      <h1 className="text-center text-[20px] font-semibold tracking-tight text-fg-0">{t("usage.title")}</h1>
      <div className="flex flex-col gap-3 text-[13px] leading-relaxed text-fg-1">
        <p>{t("usage.lead")}</p>
        <ul className="ml-5 list-disc space-y-1.5 text-fg-2">
          <li>{t("usage.itemRun")}</li>
          <li>{t("usage.itemServer")}</li>
        </ul>
        <p>{t("usage.never")}</p>
        <p className="text-[12px] text-fg-3">
          {t("usage.privacy")}{" "}
          <span className="selectable wrap-anywhere font-mono">{legalPageUrl(lang)}</span>
        </p>
      </div>
      {answer.error && <Banner tone="error">{errorText(t, answer.error)}</Banner>}
      <div className="grid grid-cols-2 gap-2">
        <Button size="lg" className={WRAPPING} disabled={answer.busy} onClick={() => void choose(false)}>
          {t("usage.decline")}
        </Button>
        <Button size="lg" className={WRAPPING} disabled={answer.busy} onClick={() => void choose(true)}>
          {answer.busy && <Spinner />}
          {t("usage.share")}
        </Button>
      </div>
      <p className="text-center text-[11.5px] text-fg-3">{t("usage.later")}</p>
    </div>
  );
}
