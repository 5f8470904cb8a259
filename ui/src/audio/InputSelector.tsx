import { memo, useCallback, useEffect, useId, useState } from "react";
import { Badge, Card, MicIcon, RefreshIcon, Spinner, classNames, type BadgeTone } from "../components";
import { useI18n, type TFunction } from "../i18n";
import { ipc, useAction, type InputDeviceInfo, type InputDeviceKind, type InputState, type InputStatus, type IpcError } from "../ipc";
import { captureErrorText, captureKind, captureName } from "./capture";
import { sampleRateText } from "./format";

export const inputStateTones: { readonly [S in InputState]: BadgeTone } = {
  ok: "success",
  lost: "error",
  opening: "info",
  none: "neutral",
};

const KINDS: InputDeviceKind[] = ["input", "loopback", "application"];

export interface InputOption {
  value: string;
  text: string;
  disabled?: boolean;
}

export interface InputOptionGroup {
  kind: InputDeviceKind;
  options: InputOption[];
}

/** The selector's groups: listed devices by kind, with a missing current device first in its kind. */
export function inputOptionGroups(t: TFunction, devices: InputDeviceInfo[], currentId: string): InputOptionGroup[] {
  const missing = currentId !== "" && !devices.some((d) => d.name === currentId) ? currentId : null;
  const groups: InputOptionGroup[] = [];
  for (const kind of KINDS) {
    const options: InputOption[] = [];
    if (missing !== null && captureKind(missing) === kind) {
      const name = captureName(missing);
      options.push({
        value: missing,
        text: kind === "application" ? t("capture.notPlaying", { name }) : name,
        disabled: kind === "input",
      });
    }
    for (const d of devices) {
      if ((d.kind ?? captureKind(d.name)) !== kind) continue;
      const suffix = kind === "input" && d.sampleRate ? sampleRateText(d.sampleRate) : "";
      options.push({ value: d.name, text: captureName(d.name) + suffix });
    }
    if (options.length > 0) groups.push({ kind, options });
  }
  return groups;
}

/** What the selector shows: the switch under way, else the current source when it can be chosen, else the default. */
export function selectedInput(devices: InputDeviceInfo[], currentId: string, switchTarget: string | null): string {
  if (switchTarget !== null) return switchTarget;
  if (currentId === "") return "";
  if (devices.some((d) => d.name === currentId)) return currentId;
  return captureKind(currentId) === "input" ? "" : currentId;
}

const GROUP_LABEL = {
  input: "capture.group.input",
  loopback: "capture.group.loopback",
  application: "capture.group.application",
} as const;

export interface InputSelectorProps {
  input: InputStatus;
  onError: (error: IpcError | null) => void;
}

export const InputSelector = memo(function InputSelector({ input, onError }: InputSelectorProps) {
  const { t } = useI18n();
  const id = useId();
  const [devices, setDevices] = useState<InputDeviceInfo[]>([]);
  const [loading, setLoading] = useState(false);
  const [target, setTarget] = useState<string | null>(null);
  const change = useAction((device: string | null) => ipc.setInputDevice(device), onError);

  const load = useCallback((refresh: boolean) => {
    let live = true;
    setLoading(true);
    ipc.listInputDevices(refresh).then(
      (list) => {
        if (live) setDevices(list);
      },
      () => {
        if (live) setDevices([]);
      },
    ).finally(() => {
      if (live) setLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => load(input.state !== "ok"), [input.state, load]);

  const currentId = input.device ?? "";
  const selected = selectedInput(devices, currentId, change.busy ? target : null);
  const groups = inputOptionGroups(t, devices, currentId);
  const kind = selected === "" ? "input" : captureKind(selected);
  const lost = input.state === "lost";

  const choose = (value: string) => {
    setTarget(value);
    void change.run(value === "" ? null : value);
  };

  const captureError = lost ? captureErrorText(t, input) : null;
  return (
    <Card
      title={t("input.title")}
      icon={<MicIcon />}
      aside={<Badge tone={inputStateTones[input.state]}>{t(`input.states.${input.state}`)}</Badge>}
      className={classNames(lost && "border-error-500/60 ring-2 ring-error-500/10")}
    >
      <label htmlFor={`${id}-select`} className="mb-1.5 block text-[12.5px] font-medium text-fg-1">
        {t("input.device")}
      </label>
      <div className="flex items-center gap-2">
        <select
          id={`${id}-select`}
          value={selected}
          disabled={change.busy}
          onChange={(e) => choose(e.target.value)}
          className="h-9 min-w-0 flex-1 rounded-md border border-border-1 bg-surface-1 px-2.5 text-[13px] text-fg-0 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15 disabled:opacity-60"
        >
          <option value="">{t("input.systemDefault")}</option>
          {groups.map((g) => (
            <optgroup key={g.kind} label={t(GROUP_LABEL[g.kind])}>
              {g.options.map((o) => (
                <option key={o.value} value={o.value} disabled={o.disabled}>
                  {o.text}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
        <button
          type="button"
          onClick={() => load(true)}
          disabled={loading}
          title={t("input.refresh")}
          aria-label={t("input.refresh")}
          className="flex size-9 shrink-0 items-center justify-center rounded-md border border-border-1 bg-surface-1 text-fg-2 enabled:hover:bg-surface-2 disabled:text-fg-3"
        >
          {change.busy ? <Spinner /> : <RefreshIcon />}
        </button>
      </div>
      {devices.length === 0 && !loading && <p className="mt-2 text-[12px] text-fg-3">{t("input.noDevices")}</p>}
      {!lost && kind === "loopback" && (
        <p className="mt-2 text-[12px] text-fg-2">{t("capture.hint.loopback", { device: captureName(selected) })}</p>
      )}
      {!lost && kind === "application" && (
        <p className="mt-2 text-[12px] text-fg-2">{t("capture.hint.application", { app: captureName(selected) })}</p>
      )}
      {captureError && <p className="selectable mt-2 text-[12px] text-error-700">{captureError}</p>}
      {!lost && input.error && <p className="selectable mt-2 text-[12px] text-fg-3">{input.error}</p>}
    </Card>
  );
});
