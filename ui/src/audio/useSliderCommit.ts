import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

const COMMIT_KEYS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End"]);

/**
 * The commit points of a range slider: the pointer released on it, or anywhere
 * in the window after a drag that began on it; a key-up of a moving key; loss
 * of focus. Moving only changes the shown value.
 */
export function useSliderCommit(value: number, commit: (value: number) => void) {
  const [dragging, setDragging] = useState(false);
  const latest = useRef({ value, commit });
  latest.current = { value, commit };

  useEffect(() => {
    if (!dragging) return;
    const up = () => latest.current.commit(latest.current.value);
    window.addEventListener("pointerup", up);
    return () => window.removeEventListener("pointerup", up);
  }, [dragging]);

  return {
    dragging,
    /** Ends a drag; the owner calls it in its commit. */
    endDrag: () => setDragging(false),
    handlers: {
      onPointerDown: () => setDragging(true),
      onPointerUp: (e: PointerEvent<HTMLInputElement>) => {
        // The window listener commits a drag; this covers a press without one.
        if (!dragging) latest.current.commit(Number(e.currentTarget.value));
      },
      onKeyUp: (e: KeyboardEvent<HTMLInputElement>) => {
        if (COMMIT_KEYS.has(e.key)) latest.current.commit(Number(e.currentTarget.value));
      },
      onBlur: () => latest.current.commit(latest.current.value),
    },
  };
}
