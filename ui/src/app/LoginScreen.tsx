import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { Banner, Button, EyeIcon, Spinner, classNames, inputClass } from "../components";
import { logoSrc } from "../assets/logo";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction, type RadioRef } from "../ipc";
import { TextWithName } from "./TextWithName";

export interface LoginScreenProps {
  deviceName: string;
}

export function LoginScreen({ deviceName }: LoginScreenProps) {
  const { t } = useI18n();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [radios, setRadios] = useState<RadioRef[] | null>(null);
  const [chosen, setChosen] = useState("");
  const userRef = useRef<HTMLInputElement>(null);
  const focusUserNext = useRef(false);
  const chosenRef = useRef<HTMLInputElement>(null);
  const continueRef = useRef<HTMLButtonElement>(null);
  const ids = useId();

  const login = useAction((user: string, pass: string, radio: string | null) => ipc.login(user, pass, radio));
  const ownServer = useAction(() => ipc.setMode("standalone"));
  const error = login.error ?? ownServer.error;
  const badCredentials = error?.code === "invalid_credentials";

  // "Use another user" hands the focus back once the fields are on screen again.
  useEffect(() => {
    if (radios === null && focusUserNext.current) {
      focusUserNext.current = false;
      const timer = setTimeout(() => userRef.current?.focus(), 0);
      return () => clearTimeout(timer);
    }
  }, [radios]);

  // The radio list takes the place of the fields the focus was in: it goes to the
  // chosen radio, where the arrows choose and Enter continues, or to Continue.
  const listShown = radios !== null;
  useEffect(() => {
    if (listShown) (chosenRef.current ?? continueRef.current)?.focus();
  }, [listShown]);

  const canSubmit =
    !login.busy &&
    (radios === null ? username.trim() !== "" && password !== "" : chosen !== "");

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (login.busy || !canSubmit) return;
    ownServer.setError(null);
    const result = await login.run(username, password, radios !== null && chosen !== "" ? chosen : null);
    if (result.ok && result.value.kind === "chooseRadio") {
      setRadios(result.value.radios);
      setChosen(result.value.radios[0]?.codename ?? "");
    }
  };

  const otherUser = () => {
    setRadios(null);
    setChosen("");
    setPassword("");
    login.setError(null);
    ownServer.setError(null);
    focusUserNext.current = true;
  };

  const errorId = `${ids}-error`;
  return (
    <div className="mx-auto flex max-w-sm flex-col px-6 py-8">
      <img src={logoSrc} alt="" width={56} height={56} draggable={false} className="size-14 self-center" />
      <h1 className="mt-4 text-center text-[20px] font-semibold tracking-tight text-fg-0">
        {radios === null ? t("login.title") : t("login.chooseRadioTitle")}
      </h1>
      <p className="mt-1 text-center text-[13px] text-fg-2">
        {radios === null ? t("login.subtitle") : t("login.chooseRadioSubtitle")}
      </p>
      <form
        noValidate
        onSubmit={(e) => void submit(e)}
        aria-describedby={error ? errorId : undefined}
        className="mt-6 flex flex-col gap-3"
      >
        {radios === null ? (
          <>
            <label className="flex flex-col gap-1.5 text-[12.5px] font-medium text-fg-1">
              {t("login.username")}
              <input
                ref={userRef}
                className={inputClass}
                value={username}
                onChange={(e) => setUsername(e.target.value)}
                autoComplete="username"
                autoCapitalize="none"
                spellCheck={false}
                autoFocus
                aria-invalid={badCredentials || undefined}
              />
            </label>
            <label className="flex flex-col gap-1.5 text-[12.5px] font-medium text-fg-1">
              {t("login.password")}
              <span className="relative block">
                <input
                  className={classNames(inputClass, "pr-10")}
                  type={shown ? "text" : "password"}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  autoComplete="current-password"
                  aria-invalid={badCredentials || undefined}
                />
                <button
                  type="button"
                  onClick={() => setShown((s) => !s)}
                  aria-label={shown ? t("login.hidePassword") : t("login.showPassword")}
                  title={shown ? t("login.hidePassword") : t("login.showPassword")}
                  aria-pressed={shown}
                  className="absolute inset-y-0 right-0 flex w-10 items-center justify-center rounded-r-md text-fg-3 hover:text-fg-1"
                >
                  <EyeIcon off={shown} />
                </button>
              </span>
            </label>
          </>
        ) : (
          <fieldset className="flex max-h-64 flex-col gap-2 overflow-y-auto">
            <legend className="sr-only">{t("login.chooseRadioTitle")}</legend>
            {radios.map((radio) => (
              <label
                key={radio.codename}
                className={classNames(
                  "flex cursor-pointer items-center gap-3 rounded-md border px-3 py-2.5",
                  chosen === radio.codename ? "border-accent-500 bg-accent-50" : "border-border-1 bg-surface-1",
                )}
              >
                <input
                  ref={chosen === radio.codename ? chosenRef : undefined}
                  type="radio"
                  name={`${ids}-radio`}
                  value={radio.codename}
                  checked={chosen === radio.codename}
                  onChange={() => setChosen(radio.codename)}
                  className="accent-accent-500"
                />
                <span className="min-w-0">
                  <span className="block truncate text-[13.5px] font-medium text-fg-0">{radio.name}</span>
                  <span className="block truncate font-mono text-[11px] text-fg-3">{radio.codename}</span>
                </span>
              </label>
            ))}
          </fieldset>
        )}
        {error && (
          <div id={errorId}>
            <Banner tone="error">{errorText(t, error)}</Banner>
          </div>
        )}
        <Button ref={continueRef} type="submit" variant="primary" size="lg" className="w-full" disabled={!canSubmit}>
          {login.busy && <Spinner />}
          {login.busy ? t("login.submitting") : radios !== null ? t("login.continue") : t("login.submit")}
        </Button>
        {radios !== null && (
          <Button variant="ghost" className="w-full" onClick={otherUser}>
            {t("login.otherUser")}
          </Button>
        )}
      </form>
      {deviceName !== "" && (
        <p className="mt-4 text-center text-[12px] text-fg-3">
          <TextWithName t={t} textKey="login.deviceNote" name={deviceName} />
        </p>
      )}
      {radios === null && (
        <Button
          variant="ghost"
          size="sm"
          className="mt-3 h-auto min-h-7 self-center py-1 text-center"
          disabled={login.busy || ownServer.busy}
          onClick={() => {
            login.setError(null);
            void ownServer.run();
          }}
        >
          {t("standalone.login.ownServer")}
        </Button>
      )}
    </div>
  );
}
