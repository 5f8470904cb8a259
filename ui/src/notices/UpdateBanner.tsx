import { useState } from "react";
import { Banner, Button, ConfirmDialog, Spinner } from "../components";
import { errorText, useI18n } from "../i18n";
import { ipc, useAction, type Snapshot, type UpdateInfo } from "../ipc";

export interface UpdateBannerProps {
  update: UpdateInfo;
  snapshot: Snapshot;
}

export function UpdateBanner({ update, snapshot }: UpdateBannerProps) {
  const { t } = useI18n();
  const [asked, setAsked] = useState(false);
  const [installed, setInstalled] = useState(false);
  const install = useAction(() => ipc.installUpdate());
  const working = install.busy || installed;
  const blocked = snapshot.busy;

  const confirm = async () => {
    const result = await install.run();
    // On success the application restarts; until then the dialog stays busy.
    if (result.ok) setInstalled(true);
    else setAsked(false);
  };

  return (
    <>
      <Banner
        tone="info"
        title={t("banner.updateAvailable", { version: update.version })}
        action={
          blocked ? (
            <p>{t("banner.installBusyHint")}</p>
          ) : (
            <Button size="sm" variant="primary" disabled={working} onClick={() => setAsked(true)}>
              {working && <Spinner />}
              {t("banner.installNow")}
            </Button>
          )
        }
      >
        {install.error && <p className="selectable text-error-700">{errorText(t, install.error)}</p>}
      </Banner>
      <ConfirmDialog
        open={asked && !blocked}
        title={t("updateDialog.title", { version: update.version })}
        body={t("updateDialog.body")}
        confirmLabel={t("updateDialog.confirm")}
        cancelLabel={t("common.cancel")}
        busy={working}
        onConfirm={() => void confirm()}
        onCancel={() => setAsked(false)}
      />
    </>
  );
}
