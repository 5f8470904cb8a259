// Profile rules shared by the servers screen and the browser mock.
import type { ServerProfile } from "../ipc/types";

/** A new, empty server profile as the editor starts it. */
export function defaultProfile(): ServerProfile {
  return {
    id: "",
    name: "",
    enabled: true,
    kind: "icecast",
    host: "",
    port: 8000,
    tls: false,
    mount: "",
    username: "source",
    streamId: null,
    format: "mp3",
    bitrate: 128,
    public: false,
    stationName: "",
    description: "",
    genre: "",
    url: "",
    listenUrl: null,
  };
}

/** Where listeners hear a profile's stream: the given listener URL, else one built from the server. */
export function listenUrlOf(profile: ServerProfile): string | null {
  const explicit = (profile.listenUrl ?? "").trim();
  if (explicit !== "") return explicit;
  const host = (profile.host ?? "").trim();
  if (host === "" || !profile.port) return null;
  const hostPart = host.includes(":") ? `[${host}]` : host;
  let path: string;
  switch (profile.kind) {
    case "icecast":
      path = profile.mount;
      break;
    case "shoutcast1":
      path = "/;";
      break;
    case "shoutcast2":
      path = `/stream/${profile.streamId !== null && profile.streamId > 0 ? profile.streamId : 1}/`;
      break;
  }
  return `${profile.tls ? "https" : "http"}://${hostPart}:${profile.port}${path}`;
}

/** The bit rates offered in the editor, in kbit/s. */
export const bitrateChoices = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320] as const;

/** The order of server kinds in the editor's selector. */
export const serverKindOrder = ["icecast", "shoutcast2", "shoutcast1"] as const;

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const STREAM_PATH = /^\/stream\/(\d+)\/?$/;
const HOST_AND_PORT = /^([^\s/:]+):(\d{1,5})$/;

/**
 * Reads a pasted stream address into the draft: host, port and encryption,
 * and the mount or SHOUTcast stream number from the path. A bare "host:port"
 * splits into its two fields. Null when the text is neither.
 */
export function parseServerUrl(text: string, draft: ServerProfile): ServerProfile | null {
  const trimmed = text.trim();
  if (SCHEME.test(trimmed)) {
    const normalised = trimmed.replace(/^(icecast|shoutcast):\/\//i, "http://");
    let url: URL;
    let path: string;
    try {
      url = new URL(normalised);
      path = decodeURIComponent(url.pathname);
    } catch {
      return null;
    }
    const tls = url.protocol.toLowerCase() === "https:";
    const port = url.port !== "" ? Number(url.port) : tls ? 443 : 80;
    const host = url.hostname.replace(/^\[(.*)\]$/, "$1");
    const next: ServerProfile = { ...draft, host, port, tls };
    const stream = STREAM_PATH.exec(path);
    if (stream) return { ...next, kind: "shoutcast2", streamId: Number(stream[1]) };
    if (path !== "" && path !== "/" && path !== "/;") return { ...next, mount: path };
    return next;
  }
  const hostPort = HOST_AND_PORT.exec(trimmed);
  if (hostPort) return { ...draft, host: hostPort[1], port: Number(hostPort[2]) };
  return null;
}

/**
 * The draft with the text of its host field read into its fields, when that
 * text is an address (see parseServerUrl); else the draft as it is. A typed
 * address is only read once it is complete, so this is what the field's
 * leaving, Enter, Test connection and Save use.
 */
export function readHostField(draft: ServerProfile): ServerProfile {
  return parseServerUrl(draft.host, draft) ?? draft;
}

/** The draft as it is checked and saved: trimmed, with the forms the server expects. */
export function normalizeDraft(draft: ServerProfile): ServerProfile {
  const mount = draft.mount.trim();
  const username = draft.username.trim();
  const listenUrl = (draft.listenUrl ?? "").trim();
  return {
    ...draft,
    host: draft.host.trim(),
    name: draft.name.trim(),
    mount: draft.kind === "icecast" && mount !== "" && !mount.startsWith("/") ? `/${mount}` : mount,
    username: username === "" ? "source" : username,
    streamId:
      draft.kind === "shoutcast2" ? (draft.streamId !== null && draft.streamId > 0 ? draft.streamId : 1) : draft.streamId,
    listenUrl: listenUrl === "" ? null : listenUrl,
  };
}

export type ProfileField = "host" | "port" | "mount" | "listenUrl";
export type ProfileErrorKey =
  | "standalone.editor.required"
  | "standalone.editor.badHost"
  | "standalone.editor.badPort"
  | "standalone.editor.badListenUrl";
export type FieldErrors = Partial<Record<ProfileField, ProfileErrorKey>>;

function validListenUrl(url: string): boolean {
  if (/\s/.test(url)) return false;
  const m = /^https?:\/\/([^/?#]*)/i.exec(url);
  return m !== null && m[1] !== "" && !m[1].includes("@");
}

/** The highest port a server of this kind takes: a SHOUTcast source also connects to the port after it. */
export function maxPortOf(kind: ServerProfile["kind"]): number {
  return kind === "icecast" ? 65535 : 65534;
}

/** What keeps the draft from being saved, by field. */
export function validateProfile(draft: ServerProfile): FieldErrors {
  const errors: FieldErrors = {};
  const host = draft.host.trim();
  if (host === "") errors.host = "standalone.editor.required";
  else if (/[\s/@?#\\]/.test(host) || (host.split(":").length === 2 && !host.startsWith("[")))
    errors.host = "standalone.editor.badHost";
  if (!Number.isInteger(draft.port) || draft.port < 1 || draft.port > maxPortOf(draft.kind)) errors.port = "standalone.editor.badPort";
  if (draft.kind === "icecast" && draft.mount.trim().replace(/^\//, "") === "") errors.mount = "standalone.editor.required";
  const listen = draft.listenUrl ?? "";
  if (listen.trim() !== "" && !validListenUrl(listen)) errors.listenUrl = "standalone.editor.badListenUrl";
  return errors;
}
