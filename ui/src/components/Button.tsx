import type { ComponentPropsWithRef } from "react";
import { classNames } from "./classNames";

export type ButtonVariant = "primary" | "danger" | "secondary" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export type ButtonProps = ComponentPropsWithRef<"button"> & {
  variant?: ButtonVariant;
  size?: ButtonSize;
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
 */
export function Button({ variant = "secondary", size = "md", className, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      type={type}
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
