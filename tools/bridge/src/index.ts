// Client of the desktop program's page bridge: the loopback stand-in for the
// window, which carries the page's named commands and the native side's
// events. Tests and tools drive the real program through it the way the page
// will.
//
//   const bridge = await connect({ file: path.join(dataDir, "page-bridge.json") });
//   await bridge.invoke("set_signed_out", { signedOut: false });
//   bridge.listen("hl:paired", (payload) => ...);
//   await bridge.close();
//
// Only 127.0.0.1 is ever contacted, whatever the file says.

import { readFile } from "node:fs/promises";
import WebSocket from "ws";

/** What the desktop program writes into page-bridge.json. */
export interface BridgeInfo {
  port: number;
  token: string;
  url?: string;
  ws?: string;
  pid?: number;
}

export type ConnectOptions = { file: string } | { port: number; token: string };

/** A command that answered with its error text. */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = "CommandError";
  }
}

const HOST = "127.0.0.1";

function checkInfo(value: unknown, where: string): BridgeInfo {
  const v = value as Partial<BridgeInfo> | null;
  if (!v || typeof v !== "object") throw new Error(`${where}: not a JSON object`);
  if (typeof v.port !== "number" || !Number.isInteger(v.port) || v.port <= 0 || v.port > 65535)
    throw new Error(`${where}: no valid "port"`);
  if (typeof v.token !== "string" || v.token.length < 32) throw new Error(`${where}: no valid "token"`);
  return v as BridgeInfo;
}

/** Reads and checks the bridge's info file. */
export async function readBridgeInfo(file: string): Promise<BridgeInfo> {
  return checkInfo(JSON.parse(await readFile(file, "utf8")), file);
}

/** Waits until the info file exists and reads it. */
export async function waitForBridgeInfo(file: string, timeoutMs = 20_000): Promise<BridgeInfo> {
  const until = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < until) {
    try {
      return await readBridgeInfo(file);
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no page bridge file ${file} within ${timeoutMs} ms: ${last}`);
}

async function resolveInfo(options: ConnectOptions): Promise<BridgeInfo> {
  if ("file" in options) return readBridgeInfo(options.file);
  return checkInfo(options, "connect options");
}

type Listener = (payload: unknown) => void;

interface Pending {
  name: string;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private closedError: Error | null = null;

  private constructor(
    private readonly socket: WebSocket,
    readonly info: BridgeInfo,
  ) {
    socket.on("message", (data, isBinary) => {
      if (isBinary) return;
      let msg: any;
      try {
        msg = JSON.parse(data.toString("utf8"));
      } catch {
        return;
      }
      if (msg && typeof msg.event === "string") {
        for (const cb of this.listeners.get(msg.event) ?? []) cb(msg.payload);
        for (const cb of this.listeners.get("*") ?? []) cb({ event: msg.event, payload: msg.payload });
        return;
      }
      const entry = typeof msg?.id === "number" ? this.pending.get(msg.id) : undefined;
      if (!entry) return;
      this.pending.delete(msg.id);
      if (msg.ok === true) entry.resolve(msg.result);
      else entry.reject(new CommandError(entry.name, String(msg.error)));
    });
    socket.on("close", () => {
      this.closedError = new Error("the page bridge connection closed");
      for (const entry of this.pending.values()) entry.reject(this.closedError);
      this.pending.clear();
    });
  }

  static async open(options: ConnectOptions): Promise<Bridge> {
    const info = await resolveInfo(options);
    const socket = new WebSocket(`ws://${HOST}:${info.port}/bridge?token=${encodeURIComponent(info.token)}`);
    await new Promise<void>((resolve, reject) => {
      socket.once("open", () => resolve());
      socket.once("unexpected-response", (_req, res) => {
        reject(new Error(`the page bridge refused the connection: HTTP ${res.statusCode}`));
        socket.terminate();
      });
      socket.once("error", (e) => reject(e));
    });
    return new Bridge(socket, info);
  }

  /** Calls a command; resolves with its JSON answer, rejects with a CommandError carrying its error text. */
  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.closedError) return Promise.reject(this.closedError);
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { name, resolve: resolve as (v: unknown) => void, reject });
      this.socket.send(JSON.stringify({ id, cmd: name, args }), (err) => {
        if (err && this.pending.delete(id)) reject(err);
      });
    });
  }

  /** Calls back for every event of that name ("*" for all); returns the function that stops it. */
  listen(event: string, cb: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => set!.delete(cb);
  }

  /** The payload of the next event of that name. */
  next(event: string, timeoutMs = 15_000): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        stop();
        reject(new Error(`no ${event} event within ${timeoutMs} ms`));
      }, timeoutMs);
      const stop = this.listen(event, (payload) => {
        clearTimeout(timer);
        stop();
        resolve(payload);
      });
    });
  }

  async close(): Promise<void> {
    if (this.socket.readyState === WebSocket.CLOSED) return;
    await new Promise<void>((resolve) => {
      this.socket.once("close", () => resolve());
      this.socket.close();
    });
  }
}

/** Opens a page connection to the bridge. */
export function connect(options: ConnectOptions): Promise<Bridge> {
  return Bridge.open(options);
}

/** One call over HTTP POST /invoke, without a page connection. */
export async function invokeOnce<T = unknown>(options: ConnectOptions, name: string, args: Record<string, unknown> = {}): Promise<T> {
  const info = await resolveInfo(options);
  const res = await fetch(`http://${HOST}:${info.port}/invoke`, {
    method: "POST",
    headers: { authorization: `Bearer ${info.token}`, "content-type": "application/json" },
    body: JSON.stringify({ cmd: name, args }),
  });
  if (res.status !== 200) throw new Error(`the page bridge answered HTTP ${res.status}: ${await res.text()}`);
  const msg: any = await res.json();
  if (msg.ok === true) return msg.result as T;
  throw new CommandError(name, String(msg.error));
}
