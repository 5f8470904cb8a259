import { useEffect, useState } from "react";
import { Button } from "./Button";

export interface CopyButtonProps {
  text: string;
  label: string;
  copiedLabel: string;
}

export const COPIED_MS = 1_500;

/** A small button that puts `text` on the clipboard and says so for a moment; a refused clipboard changes nothing. */
export function CopyButton({ text, label, copiedLabel }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // No clipboard access: the text stays selectable on screen.
    }
  };
  return (
    <Button size="sm" variant="ghost" className="shrink-0" onClick={() => void copy()}>
      {copied ? copiedLabel : label}
    </Button>
  );
}
