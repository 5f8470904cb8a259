import type { ReactNode } from "react";
import { classNames } from "./classNames";

export interface CardProps {
  title?: ReactNode;
  icon?: ReactNode;
  /** Shown at the right of the header: a spinner, a badge, a button. */
  aside?: ReactNode;
  children?: ReactNode;
  className?: string;
}

/** The frame of every panel. */
export function Card({ title, icon, aside, children, className }: CardProps) {
  const hasTitle = title !== undefined && title !== null && title !== false && title !== "";
  return (
    <section
      className={classNames(
        "rounded-lg border border-border-1 bg-surface-1 card-shadow",
        className,
      )}
    >
      {hasTitle && (
        <header className="flex items-center justify-between gap-2 px-4 pt-3 pb-2">
          <h2 className="flex min-w-0 items-center gap-2 text-[13px] font-semibold tracking-tight text-fg-0">
            {icon && (
              <span aria-hidden="true" className="flex shrink-0 text-fg-3">
                {icon}
              </span>
            )}
            <span className="min-w-0">{title}</span>
          </h2>
          {aside}
        </header>
      )}
      <div className={classNames("px-4 pb-4", !hasTitle && "pt-4")}>{children}</div>
    </section>
  );
}
