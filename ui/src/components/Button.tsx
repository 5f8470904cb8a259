import { useEffect, useRef, type ComponentPropsWithRef, type RefObject } from "react";
import { classNames } from "./classNames";

export type ButtonVariant = "primary" | "danger" | "secondary" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export type ButtonProps = ComponentPropsWithRef<"button"> & {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /**
   * Where the focus goes when the button turns itself off while holding it,
   * for a button that stays off until that control is used (a field to edit
   * again); without it, the button takes the focus back when it is on again.
   */
  focusWhenOff?: RefObject<HTMLElement | null>;
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 px-2.5 text-[12px] font-medium",
  md: "h-8 px-3 text-[13px] font-medium",
  lg: "h-11 px-5 text-[15px] font-semibold",
};

// Hover colours apply to enabled buttons only, so a disabled button keeps its look.
const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-accent-500 text-white enabled:hover:bg-accent-600 disabled:opacity-45",
  danger: "bg-error-500 text-white enabled:hover:bg-error-600 disabled:opacity-45",
  secondary:
    "border border-border-1 bg-surface-1 text-fg-1 enabled:hover:bg-surface-2 disabled:text-fg-3",
  ghost: "bg-transparent text-fg-1 enabled:hover:bg-surface-2 enabled:hover:text-fg-0 disabled:text-fg-3",
};

/**
 * A button of type "button" unless the caller says otherwise, so that it never
 * submits a form by accident. Every other attribute, and the ref, reach the
 * element itself.
 *
 * A focused button that is disabled while it works drops the focus on the
 * page, where Enter does nothing and Tab starts over: the button takes it back
 * when it is on again, unless the user has put it somewhere else meanwhile.
 */
export function Button({
  variant = "secondary",
  size = "md",
  className,
  type = "button",
  disabled,
  focusWhenOff,
  onBlur,
  ...rest
}: ButtonProps) {
  const lostToOff = useRef<HTMLButtonElement | null>(null);

  useEffect(() => {
    const button = lostToOff.current;
    if (disabled || !button) return;
    lostToOff.current = null;
    const active = document.activeElement;
    if (button.isConnected && (active === null || active === document.body)) button.focus();
  }, [disabled]);

  return (
    <button
      type={type}
      disabled={disabled}
      onBlur={(event) => {
        onBlur?.(event);
        // The browser takes the focus from a button as it is disabled, to nowhere.
        if (!event.currentTarget.disabled || event.relatedTarget !== null) return;
        const next = focusWhenOff?.current;
        if (next) next.focus();
        else lostToOff.current = event.currentTarget;
      }}
      className={classNames(
        "inline-flex items-center justify-center gap-1.5 rounded-md transition-colors disabled:cursor-not-allowed",
        SIZES[size],
        VARIANTS[variant],
        className,
      )}
      {...rest}
    />
  );
}
