import { useEffect, useRef, useState, type ComponentPropsWithRef, type ReactNode } from "react";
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

/**
 * Whether an input event brought a whole text at once (pasted, dropped, taken
 * from a suggestion) rather than a key typed. Without the event's type, as in
 * an engine that does not give it, the amount of text that arrived tells.
 */
export function arrivedWhole(event: Event, before: string, after: string): boolean {
  const { inputType, data } = event as Partial<InputEvent>;
  switch (inputType) {
    case "insertFromPaste":
    case "insertFromDrop":
    case "insertReplacementText":
      return true;
    case "insertText":
      return (data ?? "").length > 1;
    case undefined:
    case "":
      return after.length - before.length > 1;
    default:
      return false;
  }
}

const digitsValue = (text: string) => (text === "" ? 0 : Number(text));
const digitsText = (value: number | null) => (value !== null && value > 0 ? String(value) : "");

export type DigitsInputProps = Omit<ComponentPropsWithRef<"input">, "value" | "onChange" | "inputMode" | "type" | "ref"> & {
  /** The number in the field; 0 and null show it empty. */
  value: number | null;
  /** The most digits the field takes. */
  maxDigits: number;
  /** The number typed, null while the field is empty. */
  onValueChange: (value: number | null) => void;
};

/**
 * A field of digits that the user can empty and type again. A key that would
 * make it something else (not a digit, one digit too many, a leading zero) is
 * refused, and the text and the caret stay where they were: a caret thrown to
 * the end would put the next digit in the wrong place.
 */
export function DigitsInput({ value, maxDigits, onValueChange, ...rest }: DigitsInputProps) {
  const [text, setText] = useState(() => digitsText(value));
  const inputRef = useRef<HTMLInputElement>(null);
  // The text and selection just before the browser applies an edit, to put back when it is refused.
  const beforeEdit = useRef<{ text: string; start: number | null; end: number | null } | null>(null);

  useEffect(() => {
    const input = inputRef.current;
    if (!input) return;
    const remember = () => {
      beforeEdit.current = { text: input.value, start: input.selectionStart, end: input.selectionEnd };
    };
    // Not one of React's events: its onBeforeInput comes from other events and misses deletions and pastes.
    input.addEventListener("beforeinput", remember);
    return () => input.removeEventListener("beforeinput", remember);
  }, []);

  // What the user typed stands while it still reads as the value ("000" is 0);
  // a value set from elsewhere, such as a pasted address, replaces it.
  const shown = digitsValue(text) === (value ?? 0) ? text : digitsText(value);

  return (
    <input
      {...rest}
      ref={inputRef}
      inputMode="numeric"
      value={shown}
      onChange={(e) => {
        const next = e.target.value;
        const leadingZero = next.startsWith("0") && !shown.startsWith("0") && next.length > shown.length;
        if (/^\d*$/.test(next) && next.length <= maxDigits && !leadingZero) {
          setText(next);
          onValueChange(next === "" ? null : Number(next));
          return;
        }
        const before = beforeEdit.current;
        if (before && before.text === shown) {
          e.target.value = before.text;
          e.target.setSelectionRange(before.start, before.end);
        }
      }}
    />
  );
}
