import type { TextKey, TFunction } from "../i18n";

// A character no text of ours contains, so splitting at it finds the name's place.
const MARKER = "\u{E000}";

/** A keyed text whose {name} is set apart (never broken, stronger type) without building the sentence from pieces. */
export function TextWithName({ t, textKey, name }: { t: TFunction; textKey: TextKey; name: string }) {
  const [before, after = ""] = t(textKey, { name: MARKER }).split(MARKER);
  return (
    <>
      {before}
      <span className="whitespace-nowrap font-medium text-fg-2">{name}</span>
      {after}
    </>
  );
}
