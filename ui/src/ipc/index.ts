export * from "./types";
export {
  createBridge,
  deferUnlisten,
  detectMock,
  getBridge,
  invokeCommand,
  ipc,
  ipcEvents,
  listenEvent,
  toIpcError,
  usesMock,
  type IpcBridge,
  type UnlistenFn,
} from "./client";
export { shareStructure } from "./share";
export * from "./prefs";
export * from "./hooks";
