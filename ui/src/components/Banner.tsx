import type { ReactNode } from "react";
import { classNames } from "./classNames";
import { InfoIcon, WarningIcon } from "./icons";

export type BannerTone = "success" | "warning" | "error" | "info";

const TONES: Record<BannerTone, string> = {
  success: "border-success-500/40 bg-success-50 text-success-700",
  warning: "border-warning-500/40 bg-warning-50 text-warning-700",
  error: "border-error-500/50 bg-error-50 text-error-700",
  info: "border-info-500/40 bg-info-50 text-info-700",
};

export interface BannerProps {
  tone: BannerTone;
  title?: ReactNode;
  children?: ReactNode;
  /** Typically one or two small buttons. */
  action?: ReactNode;
  /** Announce politely to assistive technology (errors are always announced at once). */
  live?: boolean;
}

/** A message box. */
export function Banner({ tone, title, children, action, live = false }: BannerProps) {
  const role = tone === "error" ? "alert" : live ? "status" : undefined;
  const hasTitle = title !== undefined && title !== null && title !== false && title !== "";
  const hasBody = children !== undefined && children !== null && children !== false && children !== "";
  return (
    <div
      role={role}
      className={classNames(
        "flex gap-2.5 rounded-md border px-3 py-2.5 text-[12.5px] leading-snug",
        TONES[tone],
      )}
    >
      <span aria-hidden="true" className="mt-px flex shrink-0">
        {tone === "warning" || tone === "error" ? <WarningIcon /> : <InfoIcon />}
      </span>
      <div className="min-w-0 flex-1">
        {hasTitle && <p className="font-semibold">{title}</p>}
        {hasBody && <div className={hasTitle ? "mt-0.5" : undefined}>{children}</div>}
        {action !== undefined && action !== null && action !== false && (
          <div className="mt-2">{action}</div>
        )}
      </div>
    </div>
  );
}
