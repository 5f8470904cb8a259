import type { Lang } from "../../ipc/prefs";
import * as main from "./main";
import * as capture from "./capture";
import * as channel from "./channel";
import * as cloud from "./cloud";
import * as usage from "./usage";
import * as release from "./release";
import * as loudness from "./loudness";
import * as standalone from "./standalone";

/** The main table first, then the feature tables merged into it. */
export const FEATURE_TABLES = { main, capture, channel, cloud, usage, release, loudness, standalone };

/** The English table: the reference for which keys exist, and every lookup's fallback. */
export const en = {
  ...main.en,
  ...capture.en,
  ...channel.en,
  ...cloud.en,
  ...usage.en,
  ...release.en,
  ...loudness.en,
  ...standalone.en,
};

export type TextKey = keyof typeof en;
export type TextTable = { readonly [K in TextKey]: string };

const ca: TextTable = {
  ...main.ca,
  ...capture.ca,
  ...channel.ca,
  ...cloud.ca,
  ...usage.ca,
  ...release.ca,
  ...loudness.ca,
  ...standalone.ca,
};

const es: TextTable = {
  ...main.es,
  ...capture.es,
  ...channel.es,
  ...cloud.es,
  ...usage.es,
  ...release.es,
  ...loudness.es,
  ...standalone.es,
};

export const TABLES: { readonly [L in Lang]: TextTable } = { ca, es, en };
