import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { Banner, Button, Card, ConfirmDialog, EyeIcon, Spinner, classNames } from "../components";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction, type ConnectionTest, type ServerProfile } from "../ipc";
import { DigitsInput, Field, SwitchField, arrivedWhole, fieldClass } from "./fields";
import {
  bitrateChoices,
  defaultProfile,
  listenUrlOf,
  maxPortOf,
  normalizeDraft,
  parseServerUrl,
  readHostField,
  serverKindOrder,
  validateProfile,
  type FieldErrors,
  type ProfileField,
} from "./profile";
import { TestResult } from "./TestResult";

export interface ProfileEditorProps {
  /** Null for a new profile. */
  profile: ServerProfile | null;
  /** Called after a save (with the saved profile's id), after a delete and on Cancel. */
  onDone: (savedId?: string) => void;
}

const KIND_HINT = {
  icecast: "standalone.kind.icecastHint",
  shoutcast2: "standalone.kind.shoutcast2Hint",
  shoutcast1: "standalone.kind.shoutcast1Hint",
} as const;

/** The checked fields in the form's order, with the suffix of their input's id. */
const CHECKED_FIELDS: ReadonlyArray<[ProfileField, string]> = [
  ["host", "host"],
  ["port", "port"],
  ["mount", "mount"],
  ["listenUrl", "listen"],
];

export function ProfileEditor({ profile, onDone }: ProfileEditorProps) {
  const { t } = useI18n();
  const id = useId();
  const [draft, setDraft] = useState<ServerProfile>(() => profile ?? defaultProfile());
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [result, setResult] = useState<ConnectionTest | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const save = useAction((p: ServerProfile, pw: string | null) => ipc.saveProfile(p, pw));
  const remove = useAction((profileId: string) => ipc.deleteProfile(profileId));
  const test = useAction((p: ServerProfile, pw: string | null) => ipc.testConnection(p, pw));
  const isNew = profile === null;
  const fid = (name: string) => `${id}-${name}`;
  // Set by a refused check: the field to take the user to once its error shows.
  const revealField = useRef<string | null>(null);
  const firstField = useRef<HTMLSelectElement>(null);

  // The editor replaces the list on screen: the keyboard starts at its first field, not on the page.
  useEffect(() => {
    firstField.current?.focus({ preventScroll: true });
  }, []);

  // At the window's size a refused field is often far above the buttons: the
  // user is taken to it, so Save and Test connection never look dead.
  useEffect(() => {
    const target = revealField.current;
    if (target === null) return;
    revealField.current = null;
    const input = document.getElementById(target);
    if (!input) return;
    input.focus({ preventScroll: true });
    // The whole field (label, input, error) rather than the input alone.
    (input.parentElement ?? input).scrollIntoView?.({ block: "center" });
  }, [errors]);

  const edit = (changes: Partial<ServerProfile>, field?: ProfileField) => {
    setDraft((d) => ({ ...d, ...changes }));
    setResult(null);
    if (field) setErrors((e) => ({ ...e, [field]: undefined }));
  };

  /** Reads a host text still being typed, normalises and validates; the shown draft and errors follow. */
  const check = (): ServerProfile | null => {
    const normal = normalizeDraft(readHostField(draft));
    const found = validateProfile(normal);
    setDraft(normal);
    setErrors(found);
    const first = CHECKED_FIELDS.find(([field]) => found[field]);
    if (!first) return normal;
    revealField.current = fid(first[1]);
    return null;
  };
  // The stored password is kept unless the user typed a new one.
  const passwordToSend = () => (password !== "" ? password : null);

  const onSave = async (event?: FormEvent) => {
    event?.preventDefault();
    if (save.busy) return;
    const checked = check();
    if (!checked) return;
    const r = await save.run(checked, passwordToSend());
    if (r.ok) onDone(r.value.id);
  };

  const onTest = async () => {
    const checked = check();
    if (!checked) return;
    setResult(null);
    const r = await test.run(checked, passwordToSend());
    if (r.ok) setResult(r.value);
  };

  const onDelete = async () => {
    const r = await remove.run(draft.id);
    setConfirmDelete(false);
    if (r.ok) onDone();
  };

  const error = save.error ?? remove.error ?? test.error;
  // A marked field stays marked only while its value is still refused, however it was put right.
  const stillRefused = validateProfile(normalizeDraft(draft));
  const shownError = (field: ProfileField) => (stillRefused[field] ? errors[field] : undefined);
  const errorOf = (field: ProfileField) => {
    const key = shownError(field);
    return key ? t(key, { max: maxPortOf(draft.kind) }) : null;
  };
  const invalid = (field: ProfileField) => (shownError(field) ? true : undefined);
  const computedListen = listenUrlOf({ ...readHostField(draft), listenUrl: null });

  return (
    <Card title={isNew ? t("standalone.editor.newTitle") : t("standalone.editor.editTitle")}>
      <form noValidate onSubmit={(e) => void onSave(e)} className="flex flex-col gap-4">
        <Field label={t("standalone.editor.kind")} hint={t(KIND_HINT[draft.kind])} htmlFor={fid("kind")}>
          <select
            ref={firstField}
            id={fid("kind")}
            className={fieldClass}
            value={draft.kind}
            onChange={(e) => edit({ kind: e.target.value as ServerProfile["kind"] })}
          >
            {serverKindOrder.map((k) => (
              <option key={k} value={k}>
                {t(`standalone.kind.${k}`)}
              </option>
            ))}
          </select>
        </Field>

        <div className="flex gap-3">
          <Field
            className="min-w-0 flex-1"
            label={t("standalone.editor.host")}
            hint={t("standalone.editor.hostHint")}
            error={errorOf("host")}
            htmlFor={fid("host")}
          >
            <input
              id={fid("host")}
              className={fieldClass}
              value={draft.host}
              placeholder={t("standalone.editor.hostPlaceholder")}
              autoCapitalize="none"
              autoCorrect="off"
              spellCheck={false}
              aria-invalid={invalid("host")}
              onChange={(e) => {
                const text = e.target.value;
                // Typed key by key, "http://1" already reads as an address (0.0.0.1, port 80)
                // and every later key would land in that host: only a whole address is read at once.
                const whole = arrivedWhole(e.nativeEvent, draft.host, text) && text.includes("://");
                const parsed = whole ? parseServerUrl(text, draft) : null;
                edit(parsed ?? { host: text }, "host");
              }}
              onBlur={() => setDraft(readHostField)}
            />
          </Field>
          <Field className="w-24 shrink-0" label={t("standalone.editor.port")} error={errorOf("port")} htmlFor={fid("port")}>
            <DigitsInput
              id={fid("port")}
              className={classNames(fieldClass, "tabular")}
              value={draft.port}
              maxDigits={5}
              aria-invalid={invalid("port")}
              onValueChange={(port) => edit({ port: port ?? 0 }, "port")}
            />
          </Field>
        </div>

        <SwitchField
          id={fid("tls")}
          checked={draft.tls}
          onChange={(tls) => edit({ tls })}
          label={t("standalone.editor.tls")}
          hint={draft.tls ? t("standalone.editor.tlsOn") : t("standalone.editor.tlsOff")}
        />

        {draft.kind === "icecast" && (
          <div className="flex gap-3">
            <Field
              className="min-w-0 flex-1"
              label={t("standalone.editor.mount")}
              hint={t("standalone.editor.mountHint")}
              error={errorOf("mount")}
              htmlFor={fid("mount")}
            >
              <input
                id={fid("mount")}
                className={classNames(fieldClass, "font-mono")}
                value={draft.mount}
                placeholder="/live"
                spellCheck={false}
                aria-invalid={invalid("mount")}
                onChange={(e) => edit({ mount: e.target.value }, "mount")}
                onBlur={(e) => {
                  const m = e.target.value.trim();
                  if (m !== "" && !m.startsWith("/")) setDraft((d) => ({ ...d, mount: `/${m}` }));
                }}
              />
            </Field>
            <Field
              className="w-32 shrink-0"
              label={t("standalone.editor.username")}
              hint={t("standalone.editor.usernameHint")}
              htmlFor={fid("user")}
            >
              <input
                id={fid("user")}
                className={classNames(fieldClass, "font-mono")}
                value={draft.username}
                spellCheck={false}
                autoCapitalize="none"
                onChange={(e) => edit({ username: e.target.value })}
              />
            </Field>
          </div>
        )}

        {draft.kind === "shoutcast2" && (
          <Field label={t("standalone.editor.streamId")} hint={t("standalone.editor.streamIdHint")} htmlFor={fid("sid")}>
            <DigitsInput
              id={fid("sid")}
              className={classNames(fieldClass, "tabular w-32")}
              value={draft.streamId}
              maxDigits={9}
              // An empty field saves as stream 1.
              placeholder="1"
              onValueChange={(n) => edit({ streamId: n !== null && n > 0 ? n : null })}
            />
          </Field>
        )}

        <Field label={t("standalone.editor.password")} hint={t("standalone.editor.passwordHint")} htmlFor={fid("pw")}>
          <span className="relative block">
            <input
              id={fid("pw")}
              className={classNames(fieldClass, "pr-10")}
              type={shown ? "text" : "password"}
              autoComplete="new-password"
              value={password}
              placeholder={isNew ? "" : t("standalone.editor.passwordKeep")}
              onChange={(e) => {
                setPassword(e.target.value);
                setResult(null);
              }}
            />
            <button
              type="button"
              onClick={() => setShown((s) => !s)}
              aria-label={shown ? t("login.hidePassword") : t("login.showPassword")}
              title={shown ? t("login.hidePassword") : t("login.showPassword")}
              aria-pressed={shown}
              className="absolute inset-y-0 right-0 flex w-9 items-center justify-center text-fg-3 hover:text-fg-1"
            >
              <EyeIcon off={shown} />
            </button>
          </span>
        </Field>

        <div className="flex gap-3">
          <Field className="min-w-0 flex-1" label={t("standalone.editor.bitrate")} htmlFor={fid("bitrate")}>
            <select
              id={fid("bitrate")}
              className={fieldClass}
              value={draft.bitrate}
              onChange={(e) => edit({ bitrate: Number(e.target.value) })}
            >
              {bitrateChoices.map((b) => (
                <option key={b} value={b}>
                  {b} kbps
                </option>
              ))}
            </select>
          </Field>
          <Field
            className="min-w-0 flex-1"
            label={t("standalone.editor.format")}
            hint={t("standalone.editor.formatHint")}
            htmlFor={fid("format")}
          >
            <input id={fid("format")} className={fieldClass} value="MP3" readOnly />
          </Field>
        </div>

        <Field label={t("standalone.editor.name")} htmlFor={fid("name")}>
          <input
            id={fid("name")}
            className={fieldClass}
            value={draft.name}
            placeholder={t("standalone.editor.namePlaceholder")}
            onChange={(e) => edit({ name: e.target.value })}
          />
        </Field>

        <fieldset className="flex min-w-0 flex-col gap-3 rounded-md border border-border-1 p-3">
          <legend className="px-1 text-[12px] font-semibold text-fg-2">{t("standalone.editor.station")}</legend>
          <Field label={t("standalone.editor.stationName")} htmlFor={fid("station")}>
            <input
              id={fid("station")}
              className={fieldClass}
              value={draft.stationName}
              onChange={(e) => edit({ stationName: e.target.value })}
            />
          </Field>
          <Field label={t("standalone.editor.description")} htmlFor={fid("desc")}>
            <input
              id={fid("desc")}
              className={fieldClass}
              value={draft.description}
              onChange={(e) => edit({ description: e.target.value })}
            />
          </Field>
          <div className="flex gap-3">
            <Field className="min-w-0 flex-1" label={t("standalone.editor.genre")} htmlFor={fid("genre")}>
              <input id={fid("genre")} className={fieldClass} value={draft.genre} onChange={(e) => edit({ genre: e.target.value })} />
            </Field>
            <Field className="min-w-0 flex-1" label={t("standalone.editor.url")} htmlFor={fid("url")}>
              <input
                id={fid("url")}
                className={fieldClass}
                value={draft.url}
                placeholder="https://"
                spellCheck={false}
                onChange={(e) => edit({ url: e.target.value })}
              />
            </Field>
          </div>
          <SwitchField
            id={fid("public")}
            checked={draft.public}
            onChange={(on) => edit({ public: on })}
            label={t("standalone.editor.public")}
            hint={t("standalone.editor.publicHint")}
          />
          <Field
            label={t("standalone.editor.listenUrl")}
            hint={computedListen ? t("standalone.editor.listenUrlHint", { url: computedListen }) : undefined}
            error={errorOf("listenUrl")}
            htmlFor={fid("listen")}
          >
            <input
              id={fid("listen")}
              className={classNames(fieldClass, "font-mono")}
              value={draft.listenUrl ?? ""}
              placeholder={computedListen ?? "https://"}
              spellCheck={false}
              aria-invalid={invalid("listenUrl")}
              onChange={(e) => edit({ listenUrl: e.target.value === "" ? null : e.target.value }, "listenUrl")}
            />
          </Field>
        </fieldset>

        <SwitchField
          id={fid("enabled")}
          checked={draft.enabled}
          onChange={(on) => edit({ enabled: on })}
          label={t("standalone.editor.enabled")}
          hint={t("standalone.profiles.liveHint")}
        />

        {result && <TestResult result={result} />}
        {error && <Banner tone="error">{errorText(t, error)}</Banner>}

        <div className="flex flex-wrap items-center gap-2">
          <Button type="submit" variant="primary" disabled={save.busy || test.busy}>
            {save.busy && <Spinner />}
            {save.busy ? t("standalone.editor.saving") : t("standalone.editor.save")}
          </Button>
          <Button disabled={test.busy || save.busy} aria-describedby={fid("note")} onClick={() => void onTest()}>
            {test.busy && <Spinner />}
            {test.busy ? t("standalone.editor.testing") : t("standalone.editor.test")}
          </Button>
          <Button variant="ghost" disabled={save.busy} onClick={() => onDone()}>
            {t("common.cancel")}
          </Button>
          {!isNew && (
            <Button
              variant="ghost"
              className="ml-auto text-error-700"
              disabled={remove.busy}
              onClick={() => setConfirmDelete(true)}
            >
              {t("standalone.editor.delete")}
            </Button>
          )}
        </div>
        <p id={fid("note")} className="text-[11.5px] text-fg-3">
          {t("standalone.test.note")}
        </p>
      </form>
      <ConfirmDialog
        open={confirmDelete}
        tone="danger"
        title={t("standalone.editor.deleteConfirmTitle", { name: draft.name || draft.host })}
        body={t("standalone.editor.deleteConfirmBody")}
        confirmLabel={t("standalone.editor.delete")}
        cancelLabel={t("common.cancel")}
        busy={remove.busy}
        onConfirm={() => void onDelete()}
        onCancel={() => setConfirmDelete(false)}
      />
    </Card>
  );
}
