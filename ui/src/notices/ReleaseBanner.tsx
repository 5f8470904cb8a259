import { useState } from "react";
import { Banner, Button } from "../components";
import { useI18n } from "../i18n";
import { ipc, useAction, type ReleaseNotice } from "../ipc";
import { deferRelease, isReleaseDeferred, releaseUrlFor } from "./release";

export interface ReleaseBannerProps {
  notice: ReleaseNotice;
  /** Offer "Later"; the settings screen's own check shows the notice without it. */
  allowLater?: boolean;
}

export function ReleaseBanner({ notice, allowLater = true }: ReleaseBannerProps) {
  const { t, lang } = useI18n();
  // Decided when the notice is first shown; a later put-off only hides it.
  const [hidden, setHidden] = useState(() => allowLater && isReleaseDeferred(notice.version));
  const open = useAction((url: string) => ipc.openReleasePage(url));
  const url = releaseUrlFor(notice, lang);
  if (hidden || url === null) return null;
  return (
    <Banner
      tone="info"
      title={t("release.title", { version: notice.version })}
      action={
        <div className="flex flex-wrap gap-2">
          {allowLater && (
            <Button
              size="sm"
              variant="ghost"
              className="-ml-2.5"
              onClick={() => {
                deferRelease(notice.version);
                setHidden(true);
              }}
            >
              {t("release.later")}
            </Button>
          )}
          <Button size="sm" variant="primary" disabled={open.busy} onClick={() => void open.run(url)}>
            {t("release.download")}
          </Button>
        </div>
      }
    >
      <p>{t("release.body", { current: notice.currentVersion })}</p>
      {open.error && (
        <p className="mt-1">
          {t("release.openFailed")} <span className="selectable wrap-anywhere font-mono">{url}</span>
        </p>
      )}
    </Banner>
  );
}
