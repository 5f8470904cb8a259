import { Banner } from "../components";
import { diagnosisText, useI18n } from "../i18n";
import type { ConnectionTest } from "../ipc";

/** What a connection test found, in words the user can act on. */
export function TestResult({ result }: { result: ConnectionTest }) {
  const { t } = useI18n();
  const serverLine = result.server ? <p className="mt-0.5 opacity-80">{t("standalone.test.server", { server: result.server })}</p> : null;
  if (result.ok) {
    const onAir = (result.detail ?? "").startsWith("connected now");
    return (
      <Banner tone="success" live>
        <p>{onAir ? t("standalone.test.okOnAir") : t("standalone.test.ok")}</p>
        {serverLine}
      </Banner>
    );
  }
  const diagnosis = diagnosisText(t, result.errorCode);
  return (
    <Banner tone="error" title={diagnosis?.title ?? t("standalone.test.failed")}>
      {diagnosis && <p>{diagnosis.check}</p>}
      {result.detail && <p className="selectable mt-1 break-words font-mono text-[11px]">{result.detail}</p>}
      {serverLine}
    </Banner>
  );
}
