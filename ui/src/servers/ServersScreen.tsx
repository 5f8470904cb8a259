import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Badge, Banner, Button, Card, ServerIcon, Switch } from "../components";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction, type ServerProfile, type Snapshot } from "../ipc";
import { profileLabel, sinkStateTones } from "../shared";
import { ProfileEditor } from "./ProfileEditor";

export interface ServersScreenProps {
  snapshot: Snapshot;
}

/** On the list, `back` is the profile whose editor was just left (null: a new one), to take the focus. */
type Open = { view: "list"; back?: string | null } | { view: "editor"; profile: ServerProfile | null };

export function ServersScreen({ snapshot }: ServersScreenProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState<Open>(() =>
    snapshot.profiles.length === 0 ? { view: "editor", profile: null } : { view: "list" },
  );
  // A switch saves the profile as it is with the other value; the password stays untouched.
  const rootRef = useRef<HTMLDivElement>(null);
  // The list and the editor take turns in the window's scrolling area; each starts at its top.
  useLayoutEffect(() => {
    const area = rootRef.current?.closest("main");
    if (area) area.scrollTop = 0;
  }, [open]);
  const toggle = useAction((p: ServerProfile, enabled: boolean) => ipc.saveProfile({ ...p, enabled }, null));
  const addButton = useRef<HTMLButtonElement>(null);
  const editButtons = useRef(new Map<string, HTMLButtonElement>());

  // Back from the editor, the keyboard is where the user left the list: on the
  // row just edited or saved, else (a new one left unsaved, a deleted one) on Add.
  const back = open.view === "list" ? open.back : undefined;
  useEffect(() => {
    if (back === undefined) return;
    const target = (back !== null ? editButtons.current.get(back) : undefined) ?? addButton.current;
    target?.focus();
  }, [back]);

  if (open.view === "editor") {
    return (
      <div ref={rootRef} className="p-3">
        <ProfileEditor
          key={open.profile?.id ?? "\u0000new"}
          profile={open.profile}
          onDone={(savedId) => setOpen({ view: "list", back: savedId ?? open.profile?.id ?? null })}
        />
      </div>
    );
  }

  return (
    <div ref={rootRef} className="flex flex-col gap-3 p-3">
      <p className="text-[12.5px] leading-snug text-fg-2">{t("standalone.profiles.intro")}</p>
      {toggle.error && <Banner tone="error">{errorText(t, toggle.error)}</Banner>}
      <Card
        title={t("standalone.profiles.title")}
        icon={<ServerIcon />}
        aside={
          <Button ref={addButton} size="sm" variant="primary" onClick={() => setOpen({ view: "editor", profile: null })}>
            {t("standalone.profiles.add")}
          </Button>
        }
      >
        {snapshot.profiles.length === 0 ? (
          <p className="text-[13px] text-fg-3">{t("standalone.sinks.empty")}</p>
        ) : (
          <ul className="divide-y divide-border-1">
            {snapshot.profiles.map((p) => {
              const sink = snapshot.sinks.find((s) => s.profileId === p.id && s.state !== "idle");
              const label = profileLabel(p);
              return (
                <li key={p.id} className="flex items-center gap-2.5 py-2.5 first:pt-0 last:pb-0">
                  <Switch
                    checked={p.enabled}
                    disabled={toggle.busy}
                    aria-label={t("standalone.profiles.enableLabel", { name: p.name })}
                    onChange={(on) => void toggle.run(p, on)}
                  />
                  <div className="min-w-0 flex-1">
                    <p className="flex min-w-0 items-center gap-1.5 text-[13px]">
                      <span className="truncate font-medium text-fg-0">{p.name}</span>
                      <span className="shrink-0">
                        <Badge tone="neutral" dot={false}>
                          {t(`standalone.kind.${p.kind}`)}
                        </Badge>
                      </span>
                      <span className="shrink-0 text-[12px] text-fg-3">{p.bitrate}k</span>
                    </p>
                    <p title={label} className="selectable mt-0.5 truncate font-mono text-[11px] text-fg-3">
                      {label} · {p.tls ? t("standalone.profiles.encrypted") : t("standalone.profiles.notEncrypted")}
                    </p>
                  </div>
                  <div className="flex shrink-0 items-center gap-1.5">
                    {p.enabled && sink && (
                      <Badge tone={sinkStateTones[sink.state]}>{t(`sinkStates.${sink.state}`)}</Badge>
                    )}
                    {!p.enabled && <span className="text-[12px] text-fg-3">{t("standalone.profiles.off")}</span>}
                    <Button
                      ref={(button) => {
                        if (button) editButtons.current.set(p.id, button);
                        else editButtons.current.delete(p.id);
                      }}
                      size="sm"
                      onClick={() => setOpen({ view: "editor", profile: p })}
                    >
                      {t("standalone.profiles.edit")}
                    </Button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </Card>
      <p className="text-[11.5px] text-fg-3">{t("standalone.profiles.liveHint")}</p>
    </div>
  );
}
