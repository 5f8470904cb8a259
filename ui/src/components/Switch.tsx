import type { ComponentPropsWithRef } from "react";
import { classNames } from "./classNames";

export type SwitchProps = Omit<ComponentPropsWithRef<"input">, "type" | "role" | "onChange"> & {
  checked: boolean;
  onChange: (checked: boolean) => void;
};

/** An on/off switch: a real checkbox with the switch role, drawn as a sliding knob. */
export function Switch({ checked, onChange, className, disabled, ...rest }: SwitchProps) {
  return (
    <span className={classNames("relative inline-flex shrink-0", className)}>
      <input
        type="checkbox"
        role="switch"
        className="peer absolute inset-0 z-10 m-0 cursor-pointer opacity-0 disabled:cursor-not-allowed"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
        {...rest}
      />
      <span
        aria-hidden="true"
        className={classNames(
          "relative inline-flex h-5 w-9 rounded-full transition-colors",
          "peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-accent-500 peer-disabled:opacity-50",
          checked ? "bg-accent-500" : "bg-border-2",
        )}
      >
        <span
          className={classNames(
            "absolute top-0.5 size-4 rounded-full bg-white shadow transition-transform",
            checked ? "translate-x-4.5" : "translate-x-0.5",
          )}
        />
      </span>
    </span>
  );
}
