// The page's only door to the native side. Everything the page asks of the
// program or of its window goes through here: the program's named commands,
// its events, the current window's operations, dropped files, the program's
// version, opening an address in the system browser, and the program's own
// links (harborlume://...). Shell commands carry the "plugin:<area>|<name>"
// form; a shell without one of them answers it as unknown, which callers
// treat like any failed call.

import { PAGE } from "../config/page";
import { BridgeTransport, bridgeUrl, type Transport } from "./bridge";

export { CommandError, TimedOutError, UnreachableError } from "./bridge";

let transport: Transport = new BridgeTransport(bridgeUrl());

/** Tests put a transport of their own in place. */
export function setTransport(t: Transport): void {
  transport = t;
}

/** Calls a command of the program; rejects with an Error whose message is the program's text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport.invoke(cmd, args) as Promise<T>;
}

/**
 * Asks the program something small, to learn whether it answers: resolves on
 * its answer, rejects with the bridge's error (CommandError for an answer
 * that is an error text) when it has none within `timeoutMs`.
 */
export function pingProgram(timeoutMs: number): Promise<unknown> {
  return transport.invoke("command_limits", {}, timeoutMs);
}

/** Calls `cb` for every event of that name from the native side; returns the function that stops it. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return transport.listen(event, cb as (p: unknown) => void);
}

const win = (name: string, args: Record<string, unknown> = {}) => invoke(`plugin:window|${name}`, { label: "main", ...args });

/** The current window (label "main"). */
export const appWindow = {
  minimize: () => win("minimize"),
  maximize: () => win("maximize"),
  unmaximize: () => win("unmaximize"),
  unminimize: () => win("unminimize"),
  toggleMaximize: () => win("toggle_maximize"),
  isMaximized: async (): Promise<boolean> => (await win("is_maximized")) === true,
  close: () => win("close"),
  show: () => win("show"),
  setFocus: () => win("set_focus"),
  startDragging: () => win("start_dragging"),
  onResized: (cb: () => void) => listen("tauri://resize", () => cb()),
};

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position?: { x: number; y: number };
}

/** Files dragged from the desktop onto the window, with their full paths. */
export function onDragDrop(cb: (e: DragDropEvent) => void): () => void {
  return listen<DragDropEvent>("tauri://drag-drop", (p) => {
    if (p && typeof p === "object" && Array.isArray((p as DragDropEvent).paths)) cb(p);
  });
}

/** The program's version; the page's own when the shell does not say. */
export async function getAppVersion(): Promise<string> {
  try {
    const v = await invoke("plugin:app|version");
    if (typeof v === "string" && v !== "") return v;
  } catch {
    /* the page's build carries the same version */
  }
  return PAGE.version;
}

/** Opens an address in the system browser. Without the shell's opener, the page's own browser opens it. */
export async function openUrl(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    if (text.startsWith("Not allowed to open url")) throw e;
    globalThis.open?.(url, "_blank", "noopener,noreferrer");
  }
}

const urlList = (p: unknown): string[] =>
  Array.isArray(p) ? p.filter((u): u is string => typeof u === "string") : typeof p === "string" ? [p] : [];

// The start links are asked for once per page load (the program hands them
// out once) and go to the first subscriber still listening when they arrive.
let startLinks: Promise<string[]> | null = null;
let startLinksTaken = false;

/**
 * The program's own links (harborlume://...), each event a list of URL texts.
 * The links the program was started with come first, once the page listens:
 * they arrived before the page could hear them.
 */
export function onOpenUrl(cb: (urls: string[]) => void): () => void {
  let stopped = false;
  const stop = listen("deep-link://new-url", (p) => cb(urlList(p)));
  startLinks ??= invoke("plugin:deep-link|get_current").then(urlList, () => []);
  void startLinks.then((urls) => {
    if (stopped || startLinksTaken || urls.length === 0) return;
    startLinksTaken = true;
    cb(urls);
  });
  return () => {
    stopped = true;
    stop();
  };
}
