import type { Snapshot } from "../ipc";
import { Card } from "../components";
import { useI18n } from "../i18n";

export interface ServersScreenProps {
  snapshot: Snapshot;
}

// The servers editor is still to come; until then the way to it leads here.
export function ServersScreen(_props: ServersScreenProps) {
  const { t } = useI18n();
  return (
    <div className="p-3">
      <Card title={t("standalone.profiles.title")}>
        <p className="text-[13px] text-fg-2">{t("standalone.profiles.intro")}</p>
      </Card>
    </div>
  );
}
