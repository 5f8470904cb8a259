import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { App } from "./app/App";
import { installErrorReporting } from "./app/errorReporting";
import { applyTheme, readThemePreference } from "./app/theme";
import { I18nProvider } from "./i18n";

// The first paint already has the right theme.
applyTheme(readThemePreference());
installErrorReporting();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <App />
    </I18nProvider>
  </StrictMode>,
);
