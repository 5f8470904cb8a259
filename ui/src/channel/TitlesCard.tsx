import { memo, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { Badge, Button, Card, MusicIcon, type BadgeTone } from "../components";
import { useI18n } from "../i18n";
import { ipc, useAction, type IpcError, type TitleSource, type TitleStatus } from "../ipc";

export const titleSourceTones: { readonly [S in TitleSource]: BadgeTone } = {
  manual: "accent",
  now_playing_file: "info",
  programme: "neutral",
  none: "neutral",
};

export const MANUAL_TITLE_MAX = 250;

/** The last non-empty component of a path with either kind of separator. */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export interface TitlesCardProps {
  title: TitleStatus;
  onError: (error: IpcError | null) => void;
}

export const TitlesCard = memo(function TitlesCard({ title, onError }: TitlesCardProps) {
  const { t } = useI18n();
  const [text, setText] = useState(title.manual ?? "");
  const [edited, setEdited] = useState(false);
  const fieldId = useId();
  // Set and the Clears stay off once done: the keyboard goes on to what turns them on again.
  const field = useRef<HTMLInputElement>(null);
  const choose = useRef<HTMLButtonElement>(null);
  const action = useAction((fn: () => Promise<unknown>) => fn(), onError);

  useEffect(() => {
    if (!edited) setText(title.manual ?? "");
  }, [title.manual, edited]);

  const manual = title.manual ?? "";
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = text.trim();
    setEdited(false);
    void action.run(() => ipc.setManualTitle(trimmed === "" ? null : trimmed));
  };
  const clear = () => {
    setText("");
    setEdited(false);
    void action.run(() => ipc.setManualTitle(null));
  };
  const chooseFile = () =>
    void action.run(async () => {
      const path = await ipc.pickNowplayingFile();
      if (path) await ipc.setNowplayingFile(path);
    });

  const current = title.current ?? "";
  const file = title.nowplayingFile;
  return (
    <Card title={t("meta.title")} icon={<MusicIcon />}>
      <div className="rounded-md bg-surface-2 px-3 py-2.5">
        <div className="flex items-center justify-between gap-2">
          <span className="text-[11.5px] font-medium text-fg-3">{t("meta.current")}</span>
          <Badge tone={titleSourceTones[title.source]}>{t(`meta.source.${title.source}`)}</Badge>
        </div>
        <p aria-live="polite" className="mt-1 min-w-0">
          {current !== "" ? (
            <span title={current} className="selectable block truncate text-[13.5px] font-medium text-fg-0">
              {current}
            </span>
          ) : (
            <span className="block text-[13px] text-fg-3">{t("meta.none")}</span>
          )}
        </p>
      </div>

      <form onSubmit={submit} className="mt-3">
        <label htmlFor={fieldId} className="mb-1.5 block text-[12.5px] font-medium text-fg-1">
          {t("meta.manual")}
        </label>
        <div className="flex gap-2">
          <input
            ref={field}
            id={fieldId}
            value={text}
            maxLength={MANUAL_TITLE_MAX}
            placeholder={t("meta.manualPlaceholder")}
            onChange={(e) => {
              setText(e.target.value);
              setEdited(true);
            }}
            className="h-8 min-w-0 flex-1 rounded-md border border-border-1 bg-surface-1 px-2.5 text-[13px] text-fg-0 placeholder:text-fg-3 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15"
          />
          <Button type="submit" variant="primary" disabled={!edited || text.trim() === manual} focusWhenOff={field}>
            {t("meta.set")}
          </Button>
          <Button disabled={manual === "" && text === ""} focusWhenOff={field} onClick={clear}>
            {t("meta.clear")}
          </Button>
        </div>
      </form>

      <div className="mt-3">
        <p className="mb-1.5 text-[12.5px] font-medium text-fg-1">{t("meta.file")}</p>
        <div className="flex items-center gap-2">
          <span
            title={file ?? undefined}
            className="flex h-8 min-w-0 flex-1 items-center rounded-md border border-dashed border-border-2 px-2.5 text-[12px]"
          >
            {file ? (
              <span className="selectable truncate font-mono text-fg-1">{baseName(file)}</span>
            ) : (
              <span className="truncate text-fg-3">{t("meta.fileNone")}</span>
            )}
          </span>
          <Button ref={choose} onClick={chooseFile}>
            {t("meta.choose")}
          </Button>
          <Button disabled={!file} focusWhenOff={choose} onClick={() => void action.run(() => ipc.setNowplayingFile(null))}>
            {t("meta.clear")}
          </Button>
        </div>
        <p className="mt-1.5 text-[11.5px] text-fg-3">{t("meta.fileHint")}</p>
      </div>

      <div className="mt-3 flex items-center justify-between gap-3 border-t border-border-1 pt-3 text-[12.5px]">
        <span className="shrink-0 font-medium text-fg-1">{t("meta.programme")}</span>
        {title.programme ? (
          <span title={title.programme} className="min-w-0 truncate text-fg-0">
            {title.programme}
          </span>
        ) : (
          <span className="min-w-0 truncate text-fg-3">{t("meta.programmeNone")}</span>
        )}
      </div>
      <p className="mt-3 text-[11.5px] text-fg-3">{t("meta.priority")}</p>
    </Card>
  );
});
