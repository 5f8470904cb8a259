import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { logoSrc } from "./assets/logo";
import { I18nProvider, errorText, useI18n } from "./i18n";
import { useSnapshot, usesMock } from "./ipc";

// Placeholder root until the screens arrive: the product badge, the name and
// whether the application answered, which is enough to exercise the bridge.
function Placeholder() {
  const { t } = useI18n();
  const { snapshot, error } = useSnapshot();
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 p-4">
      <img src={logoSrc} alt="" width={64} height={64} />
      <h1 className="text-base font-semibold text-fg-0">{t("app.name")}</h1>
      {error ? (
        <p role="alert" className="selectable text-error-700">
          {errorText(t, error)}
        </p>
      ) : (
        <p className="tabular text-fg-2" data-testid="status">
          {snapshot ? (snapshot.mode ?? "-") : "…"}
          {usesMock ? " · mock" : ""}
        </p>
      )}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <Placeholder />
    </I18nProvider>
  </StrictMode>,
);
