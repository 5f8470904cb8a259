import type { ThemePref } from "../ipc/prefs";
import type { AppInfo, Snapshot } from "../ipc";
import { Card } from "../components";
import { useI18n } from "../i18n";

export interface SettingsScreenProps {
  snapshot: Snapshot | null;
  info: AppInfo | null;
  themePref: ThemePref;
  setThemePref: (pref: ThemePref) => void;
  /** Present only in stand-alone mode. */
  onOpenServers?: () => void;
}

// The full settings screen is still to come; until then the way to it leads here.
export function SettingsScreen(_props: SettingsScreenProps) {
  const { t } = useI18n();
  return (
    <div className="p-3">
      <Card title={t("settings.title")}>
        <p className="text-[13px] text-fg-2">{t("common.loading")}</p>
      </Card>
    </div>
  );
}
