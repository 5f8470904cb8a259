// Structural sharing of successive snapshots: every part that did not change
// keeps its identity, so memoised panels can compare sub-records with ===.

const hasOwn = Object.prototype.hasOwnProperty;

/** Returns a value deeply equal to `next` that reuses `previous` wherever they are deeply equal. */
export function shareStructure<T>(previous: unknown, next: T): T {
  if (Object.is(previous, next)) return previous as T;
  if (
    previous === null ||
    next === null ||
    typeof previous !== "object" ||
    typeof next !== "object" ||
    Array.isArray(previous) !== Array.isArray(next)
  ) {
    return next;
  }
  const prev = previous as Record<string, unknown>;
  const nxt = next as Record<string, unknown>;
  const keys = Object.keys(nxt);
  const out: Record<string, unknown> = Array.isArray(next) ? ([] as unknown as Record<string, unknown>) : {};
  let same = keys.length === Object.keys(prev).length;
  for (const key of keys) {
    // A key that is new in `next` can never be "unchanged", even when its
    // value happens to equal the missing one (undefined).
    const before = hasOwn.call(prev, key) ? prev[key] : undefined;
    const shared = shareStructure(before, nxt[key]);
    out[key] = shared;
    if (!Object.is(shared, before) || !hasOwn.call(prev, key)) same = false;
  }
  return (same ? previous : out) as T;
}
