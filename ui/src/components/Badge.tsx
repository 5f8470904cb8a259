import type { ReactNode } from "react";
import { classNames } from "./classNames";

export type BadgeTone = "success" | "warning" | "error" | "info" | "accent" | "neutral";

const TONES: Record<BadgeTone, { pill: string; dot: string }> = {
  success: { pill: "bg-success-50 text-success-700", dot: "bg-success-500" },
  warning: { pill: "bg-warning-50 text-warning-700", dot: "bg-warning-500" },
  error: { pill: "bg-error-50 text-error-700", dot: "bg-error-500" },
  info: { pill: "bg-info-50 text-info-700", dot: "bg-info-500" },
  accent: { pill: "bg-accent-50 text-accent-700", dot: "bg-accent-500" },
  neutral: { pill: "bg-surface-3 text-fg-2", dot: "bg-fg-3" },
};

export interface BadgeProps {
  tone: BadgeTone;
  children?: ReactNode;
  /** Tooltip: screens put the full explanation here. */
  title?: string;
  /** A small round dot before the text; on by default. */
  dot?: boolean;
}

/** A state in a few words, in a pill that never wraps. */
export function Badge({ tone, children, title, dot = true }: BadgeProps) {
  const colours = TONES[tone];
  return (
    <span
      title={title}
      className={classNames(
        "inline-flex max-w-full items-center gap-1.5 whitespace-nowrap rounded-full px-2 py-0.5 text-[11.5px] font-medium",
        colours.pill,
      )}
    >
      {dot && <span aria-hidden="true" className={classNames("size-1.5 shrink-0 rounded-full", colours.dot)} />}
      <span className="min-w-0 truncate">{children}</span>
    </span>
  );
}
