// What the screens share beyond the components: output state tones, the
// short server address, the capture failure texts and the legal pages.
export { profileLabel, sinkStateTones } from "./panel/tones";
export { captureErrorText } from "./audio/capture";
export { legalPageUrl, legalPageUrls } from "./app/legal";
