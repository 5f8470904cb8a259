/** A translation of a reference table: exactly the same keys, every value a text. */
export type Translation<T> = { readonly [K in keyof T]: string };

/** One feature's texts in the three languages. */
export interface FeatureTables<T extends Record<string, string>> {
  readonly en: T;
  readonly ca: Translation<T>;
  readonly es: Translation<T>;
}
