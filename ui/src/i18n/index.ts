export { I18nProvider, useI18n, type I18n } from "./I18nProvider";
export {
  LANGS,
  LOCALES,
  detectBrowserLanguage,
  initialLang,
  isLang,
  localeOf,
  type Lang,
} from "./languages";
export {
  blockerText,
  diagnosisText,
  errorText,
  interpolate,
  sinkErrorText,
  textKey,
  translator,
  warningText,
  type Diagnosis,
  type TFunction,
  type TextValues,
} from "./texts";
export { formatClockTime, formatRelativeTime, parseTime } from "./format";
export { shellLabels } from "./shellLabels";
export { type TextKey } from "./tables";
