/** The look of the full-width text fields of the log-in form; red border while marked invalid, as in the editor. */
export const inputClass =
  "h-10 w-full rounded-md border border-border-1 bg-surface-1 px-3 text-[14px] text-fg-0 " +
  "placeholder:text-fg-3 focus:border-accent-500 focus:outline-none focus:ring-4 focus:ring-accent-500/15 " +
  "aria-[invalid=true]:border-error-500";
