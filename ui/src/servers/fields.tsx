import type { ReactNode } from "react";
import { Switch } from "../components";

/**
 * The editor's input look: 36 px high, red border while marked invalid. The
 * browser counts a drop-down list as read-only too, so the greyed read-only
 * look leaves selects out: they are edited like any other field.
 */
export const fieldClass =
  "h-9 w-full min-w-0 rounded-md border border-border-1 bg-surface-1 px-2.5 text-[13px] text-fg-0 " +
  "placeholder:text-fg-3 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15 " +
  "aria-[invalid=true]:border-error-500 [&:read-only:not(select)]:bg-surface-2 [&:read-only:not(select)]:text-fg-2";

export interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: string | null;
  htmlFor: string;
  children: ReactNode;
  className?: string;
}

/** A label, the control, then its error (red, announced) or else its hint. */
export function Field({ label, hint, error, htmlFor, children, className }: FieldProps) {
  return (
    <div className={className}>
      <label htmlFor={htmlFor} className="mb-1 block text-[12.5px] font-medium text-fg-1">
        {label}
      </label>
      {children}
      {error ? (
        <p role="alert" id={`${htmlFor}-error`} className="mt-1 text-[11.5px] text-error-700">
          {error}
        </p>
      ) : (
        hint && <p className="mt-1 text-[11.5px] leading-snug text-fg-3">{hint}</p>
      )}
    </div>
  );
}

export interface SwitchFieldProps {
  id: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
}

/** A label with an on/off switch at its right and the hint below. */
export function SwitchField({ id, checked, onChange, label, hint }: SwitchFieldProps) {
  return (
    <div>
      <div className="flex items-center justify-between gap-3">
        <label htmlFor={id} className="text-[12.5px] font-medium text-fg-1">
          {label}
        </label>
        <Switch id={id} checked={checked} onChange={onChange} aria-describedby={hint ? `${id}-hint` : undefined} />
      </div>
      {hint && (
        <p id={`${id}-hint`} className="mt-1 text-[11.5px] leading-snug text-fg-3">
          {hint}
        </p>
      )}
    </div>
  );
}
