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
