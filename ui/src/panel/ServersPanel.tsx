import { memo } from "react";
import { Badge, Button, Card, ServerIcon } from "../components";
import { diagnosisText, formatClockTime, sinkErrorText, useI18n } from "../i18n";
import type { ServerProfile, SinkStatus } from "../ipc";
import { profileLabel, sinkStateTones } from "../shared";

export interface ServersPanelProps {
  sinks: SinkStatus[];
  profiles: ServerProfile[];
  onManage: () => void;
}

function ServerRow({ sink, profile }: { sink: SinkStatus; profile: ServerProfile | undefined }) {
  const { t, locale } = useI18n();
  const troubled = sink.state !== "connected" && sink.state !== "idle";
  const diagnosis = troubled ? diagnosisText(t, sink.errorCode) : null;
  const tooltip = [
    sink.since ? t("sinks.since", { when: formatClockTime(sink.since, locale) }) : "",
    sink.error ?? "",
  ]
    .filter((l) => l !== "")
    .join("\n");
  const label = profile ? profileLabel(profile) : "";
  return (
    <li className="flex flex-col gap-1.5 py-2.5 first:pt-0 last:pb-0">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <p className="truncate text-[13px] font-medium text-fg-0">
            {sink.target} <span className="font-normal text-fg-3">· {sink.bitrate}k MP3</span>
          </p>
          {profile && (
            <p title={label} className="selectable truncate font-mono text-[11px] text-fg-3">
              {t(`standalone.kind.${profile.kind}`)} · {label}
            </p>
          )}
        </div>
        <span className="shrink-0">
          <Badge tone={sinkStateTones[sink.state]} title={tooltip || undefined}>
            {t(`sinkStates.${sink.state}`)}
          </Badge>
        </span>
      </div>
      {diagnosis && (
        <div className="rounded-md bg-surface-2 px-3 py-2 text-[12px] leading-snug text-fg-2">
          <p className="font-semibold text-fg-0">{diagnosis.title}</p>
          <p>{diagnosis.check}</p>
          {sink.error && <p className="selectable mt-1 break-words font-mono text-[11px] text-fg-3">{sink.error}</p>}
        </div>
      )}
      {troubled && !diagnosis && sink.error && (
        <p className="selectable text-[12px] text-error-700">{sinkErrorText(t, sink)}</p>
      )}
      {(sink.reconnects > 0 || sink.listenUrl) && (
        <p className="flex min-w-0 gap-2 text-[11px] text-fg-3">
          {sink.reconnects > 0 && (
            <span className="shrink-0">{t("sinks.reconnects", { count: sink.reconnects })}</span>
          )}
          {sink.listenUrl && (
            <span title={sink.listenUrl} className="selectable min-w-0 truncate font-mono">
              {t("standalone.sinks.listen", { url: sink.listenUrl })}
            </span>
          )}
        </p>
      )}
    </li>
  );
}

export const ServersPanel = memo(function ServersPanel({ sinks, profiles, onManage }: ServersPanelProps) {
  const { t } = useI18n();
  return (
    <Card
      title={t("standalone.sinks.title")}
      icon={<ServerIcon />}
      aside={
        <Button size="sm" onClick={onManage}>
          {t("standalone.sinks.manage")}
        </Button>
      }
    >
      {sinks.length === 0 ? (
        <div className="flex flex-col items-start gap-2">
          <p className="text-[13px] text-fg-3">{t("standalone.sinks.empty")}</p>
          <Button size="sm" variant="primary" onClick={onManage}>
            {t("standalone.sinks.add")}
          </Button>
        </div>
      ) : (
        <ul className="divide-y divide-border-1">
          {sinks.map((sink) => (
            <ServerRow
              key={sink.profileId ?? sink.streamId}
              sink={sink}
              profile={profiles.find((p) => p.id === sink.profileId)}
            />
          ))}
        </ul>
      )}
    </Card>
  );
});
