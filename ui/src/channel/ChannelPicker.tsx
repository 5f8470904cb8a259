import { memo, useId, useState } from "react";
import { BroadcastIcon, Card, Spinner } from "../components";
import { useI18n, type TFunction } from "../i18n";
import { ipc, useAction, type ChannelRef, type IpcError } from "../ipc";

export interface ChannelPickerProps {
  channel: ChannelRef | null;
  channels: ChannelRef[];
  pending: string | null;
  locked: "on_air" | "transition" | null;
  busy: boolean;
  onError: (error: IpcError | null) => void;
}

interface PickerView {
  shown: string;
  switching: boolean;
  listed: boolean;
  displayName: (slug: string) => string;
}

export function pickerView(
  channel: ChannelRef | null,
  channels: ChannelRef[],
  pending: string | null,
  running: string | null,
): PickerView {
  const current = channel?.slug ?? "";
  const shown = running ?? pending ?? current;
  const displayName = (slug: string) => {
    const listed = channels.find((c) => c.slug === slug);
    if (listed && listed.name) return listed.name;
    if (slug === current && channel?.name) return channel.name;
    return slug;
  };
  return {
    shown,
    switching: running !== null || (pending !== null && pending !== current),
    listed: channels.some((c) => c.slug === shown),
    displayName,
  };
}

/** The line under the selector; the first matching reason wins. */
export function channelHint(
  t: TFunction,
  view: PickerView,
  locked: ChannelPickerProps["locked"],
  current: string,
): string {
  if (locked === "on_air") return t("channel.locked.on_air");
  if (locked === "transition") return t("channel.locked.transition");
  if (view.switching) return t("channel.switching", { name: view.displayName(view.shown) });
  if (!view.listed && current !== "") return t("channel.removed");
  return t("channel.hint");
}

export const ChannelPicker = memo(function ChannelPicker({
  channel,
  channels,
  pending,
  locked,
  busy,
  onError,
}: ChannelPickerProps) {
  const { t } = useI18n();
  const id = useId();
  const [chosen, setChosen] = useState("");
  const change = useAction((slug: string) => ipc.setChannel(slug), onError);
  const view = pickerView(channel, channels, pending, change.busy ? chosen : null);
  const hint = channelHint(t, view, locked, channel?.slug ?? "");
  return (
    <Card title={t("channel.title")} icon={<BroadcastIcon />} aside={view.switching ? <Spinner /> : undefined}>
      <label htmlFor={`${id}-select`} className="mb-1.5 block text-[12.5px] font-medium text-fg-1">
        {t("channel.label")}
      </label>
      <select
        id={`${id}-select`}
        value={view.shown}
        aria-describedby={`${id}-hint`}
        disabled={locked !== null || busy || change.busy}
        onChange={(e) => {
          setChosen(e.target.value);
          void change.run(e.target.value);
        }}
        className="h-9 w-full rounded-md border border-border-1 bg-surface-1 px-2.5 text-[13px] text-fg-0 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15 disabled:opacity-60"
      >
        {!view.listed && (
          <option value={view.shown} disabled>
            {view.shown === "" ? "—" : view.displayName(view.shown)}
          </option>
        )}
        {channels.map((c) => (
          <option key={c.slug} value={c.slug}>
            {c.name || c.slug}
          </option>
        ))}
      </select>
      <p id={`${id}-hint`} className="mt-2 text-[12px] leading-snug text-fg-3">
        {hint}
      </p>
    </Card>
  );
});
