import { memo } from "react";
import { Badge, Card, ServerIcon } from "../components";
import { formatClockTime, sinkErrorText, useI18n, type TFunction } from "../i18n";
import type { SinkStatus, StreamInfo, TargetInfo } from "../ipc";
import { sinkStateTones } from "../shared";

const STREAM_COL_PX = 76;
const TARGET_COL_PX = 132;

export interface StreamsTableProps {
  sinks: SinkStatus[];
  streams: StreamInfo[];
  targets: TargetInfo[];
}

/** The full story of one output, for the badge's tooltip. */
export function sinkTooltip(t: TFunction, locale: string, sink: SinkStatus): string {
  const lines = [
    `${sink.mount} → ${sink.target}`,
    t(`sinkStates.${sink.state}`),
    sink.state === "mount_busy" ? t("sinks.mountBusyHint") : sinkErrorText(t, sink),
    sink.since ? t("sinks.since", { when: formatClockTime(sink.since, locale) }) : "",
    sink.reconnects > 0 ? t("sinks.reconnects", { count: sink.reconnects }) : "",
  ];
  return lines.filter((l) => l !== "").join("\n");
}

function Cell({ sink }: { sink: SinkStatus | undefined }) {
  const { t, locale } = useI18n();
  const state = sink?.state ?? "idle";
  const failure = sink && state !== "connected" ? sinkErrorText(t, sink) : "";
  return (
    <td className="px-2 py-2 align-top">
      <Badge tone={sinkStateTones[state]} title={sink ? sinkTooltip(t, locale, sink) : undefined}>
        {t(`sinkStates.${state}`)}
      </Badge>
      {sink && sink.reconnects > 0 && (
        <p className="mt-1 text-[11px] text-fg-3">{t("sinks.reconnects", { count: sink.reconnects })}</p>
      )}
      {failure !== "" && (
        <p title={failure} className="selectable mt-1 max-w-40 truncate text-[11px] text-fg-2">
          {failure}
        </p>
      )}
    </td>
  );
}

export const StreamsTable = memo(function StreamsTable({ sinks, streams, targets }: StreamsTableProps) {
  const { t } = useI18n();
  return (
    <Card title={t("sinks.title")} icon={<ServerIcon />}>
      {streams.length === 0 ? (
        <p className="text-[13px] text-fg-3">{t("sinks.empty")}</p>
      ) : (
        <div className="-mx-2 overflow-x-auto">
          {/* Equal target columns that fit the window; only many targets make it scroll. */}
          <table
            className="w-full table-fixed border-collapse text-left text-[12.5px]"
            style={{ minWidth: STREAM_COL_PX + TARGET_COL_PX * targets.length }}
          >
            <thead>
              <tr className="border-b border-border-1 text-[11.5px] text-fg-3">
                <th scope="col" className="px-2 pb-1.5 font-medium" style={{ width: STREAM_COL_PX }}>
                  {t("sinks.stream")}
                </th>
                {targets.map((target) => (
                  <th key={target.name} scope="col" className="truncate px-2 pb-1.5 font-mono font-medium">
                    {target.name}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {streams.map((stream) => (
                <tr key={stream.id} className="border-b border-border-1 last:border-b-0">
                  <th scope="row" className="px-2 py-2 align-top font-normal">
                    <span className="block truncate font-medium text-fg-0">{stream.name}</span>
                    <span className="block whitespace-nowrap text-[11px] text-fg-3">
                      {stream.bitrate}k {stream.format.toUpperCase()}
                    </span>
                  </th>
                  {targets.map((target) => (
                    <Cell
                      key={target.name}
                      sink={sinks.find((s) => s.streamId === stream.id && s.target === target.name)}
                    />
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
});
