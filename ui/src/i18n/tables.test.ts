import { describe, expect, test } from "vitest";
import { LANGS } from "./languages";
import { FEATURE_TABLES, TABLES, en } from "./tables";
import { placeholdersOf } from "./texts";

const sortedPlaceholders = (text: string) => placeholdersOf(text).sort();

describe("text tables", () => {
  test("the English table has the 459 keys, composed of the main table and seven feature tables without overlap", () => {
    const sizes = Object.fromEntries(
      Object.entries(FEATURE_TABLES).map(([name, tables]) => [name, Object.keys(tables.en).length]),
    );
    expect(sizes).toEqual({
      main: 212,
      capture: 11,
      channel: 9,
      cloud: 45,
      usage: 11,
      release: 6,
      loudness: 13,
      standalone: 152,
    });
    // Merging would silently drop a key defined twice; the sum catches it.
    expect(Object.keys(en)).toHaveLength(459);
  });

  test("each feature table uses only its own prefix", () => {
    for (const [name, tables] of Object.entries(FEATURE_TABLES)) {
      if (name === "main") continue;
      for (const key of Object.keys(tables.en)) expect(key.startsWith(`${name}.`), key).toBe(true);
    }
  });

  test.each(LANGS)("%s has exactly the English keys", (lang) => {
    expect(Object.keys(TABLES[lang]).sort()).toEqual(Object.keys(en).sort());
  });

  test.each(LANGS)("every %s text is non-empty and has the same placeholders as in English", (lang) => {
    const table = TABLES[lang] as Record<string, string>;
    for (const [key, english] of Object.entries(en)) {
      const text = table[key];
      expect(text.trim(), key).not.toBe("");
      expect(sortedPlaceholders(text), key).toEqual(sortedPlaceholders(english));
    }
  });

  test.each(LANGS)("every brace in %s belongs to a well-formed placeholder", (lang) => {
    for (const [key, text] of Object.entries(TABLES[lang])) {
      const stripped = text.replace(/\{[A-Za-z0-9_]+\}/g, "");
      expect(stripped, key).not.toMatch(/[{}]/);
    }
  });

  test("each language is named in itself, the same in all three tables", () => {
    for (const lang of LANGS) {
      expect(TABLES[lang]["language.ca"]).toBe("Català");
      expect(TABLES[lang]["language.es"]).toBe("Español");
      expect(TABLES[lang]["language.en"]).toBe("English");
      expect(TABLES[lang]["app.name"]).toBe("Kestrun Broadcaster");
    }
  });

  test('English says "a Kestrun", never "an Kestrun"', () => {
    for (const [key, text] of Object.entries(en)) expect(text, key).not.toMatch(/\ban Kestrun\b/i);
    expect(en["standalone.mode.kestrunTitle"]).toBe("A Kestrun radio");
    expect(en["standalone.settings.switchTitleKestrun"]).toBe("Use a Kestrun radio?");
  });
});
