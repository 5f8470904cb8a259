import type { BadgeTone } from "../components";
import type { ServerProfile, SinkState } from "../ipc";

/** The badge tone of each stream output state, shared by the panel and the servers screen. */
export const sinkStateTones: { readonly [S in SinkState]: BadgeTone } = {
  connected: "success",
  connecting: "info",
  auth_failed: "error",
  mount_busy: "warning",
  unreachable: "error",
  error: "error",
  idle: "neutral",
  unsupported: "neutral",
};

/** The short address of a server profile: host and port, then what picks the stream on that server. */
export function profileLabel(profile: Pick<ServerProfile, "host" | "port" | "kind" | "mount" | "streamId">): string {
  const base = `${profile.host}:${profile.port}`;
  switch (profile.kind) {
    case "icecast":
      return base + profile.mount;
    case "shoutcast2":
      return `${base} #${profile.streamId ?? 1}`;
    case "shoutcast1":
      return base;
  }
}
