// The connection to the native side: the program's page bridge, a WebSocket
// on the page's own origin guarded by the per-start token that came in the
// page address ("?token=..."). Calls are {"id", "cmd", "args"}; each gets one
// answer {"id", "ok", "result" | "error"}; events arrive as {"event", "payload"}.
// A dropped connection is opened again; calls made meanwhile wait for it.

type Listener = (payload: unknown) => void;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

export interface Transport {
  /** `timeoutMs` replaces the command's own limit when given. */
  invoke(cmd: string, args: Record<string, unknown>, timeoutMs?: number | null): Promise<unknown>;
  listen(event: string, cb: Listener): () => void;
}

const RETRY_MIN_MS = 500;
const RETRY_MAX_MS = 5000;

/** How long a call may go unanswered before it fails, connecting included. */
export const CALL_TIMEOUT_MS = 20_000;

/**
 * How long a command may take, as the program's command table says (the
 * command_limits command answers the commands that are not prompt): slow work
 * (the helper's service, updates, lookups) gets a minute; a command that
 * waits for the user (a picker) or installs gets no limit. A command whose
 * class is not known, because the table could not be read, waits as long as
 * the longest class: cutting off an open picker is worse than a long wait,
 * and the program watch tells the user when the program stops answering.
 */
export type Limit = "prompt" | "slow" | "unlimited";

export function limitMs(limit: Limit | undefined): number | null {
  if (limit === "unlimited") return null;
  return limit === "slow" ? 60_000 : CALL_TIMEOUT_MS;
}

/** The limit of `cmd` by the program's table; null (no limit) when the table is not known. */
export function limitOf(limits: Map<string, Limit> | null, cmd: string): number | null {
  return limits ? limitMs(limits.get(cmd) ?? "prompt") : null;
}

export function parseLimits(v: unknown): Map<string, Limit> {
  const out = new Map<string, Limit>();
  if (!v || typeof v !== "object" || Array.isArray(v)) return out;
  for (const [cmd, limit] of Object.entries(v)) if (limit === "slow" || limit === "unlimited") out.set(cmd, limit);
  return out;
}

/** A call that got no answer: the program is not running, or not reachable from this page. */
export class UnreachableError extends Error {}

/**
 * A call that was sent but not answered within its limit. The program may
 * still carry it out: `settled` resolves once its late answer arrives, or once
 * the connection it went over closes (then it is lost, or the program is gone).
 * A call that timed out before it was sent is never sent; its `settled` has
 * resolved already.
 */
export class TimedOutError extends UnreachableError {
  constructor(readonly settled: Promise<void>) {
    super("Harborlume did not answer in time.");
  }
}

/** The socket to the program could not be opened: nothing answers at this window's address. */
export class NotOpenError extends UnreachableError {}

export function pageToken(search: string = globalThis.location?.search ?? ""): string | null {
  const t = new URLSearchParams(search).get("token");
  return t && /^[0-9a-f]{16,128}$/i.test(t) ? t : null;
}

/** The error text a command answered with, as opposed to a call that never got an answer. */
export class CommandError extends Error {}

export class BridgeTransport implements Transport {
  private ready: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  // Calls told they timed out, by id: what their late answer, or the close, settles.
  private readonly late = new Map<number, () => void>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private retryMs = RETRY_MIN_MS;
  // The program's command limits, asked once (again after a failed ask).
  private limits: Promise<Map<string, Limit> | null> | null = null;

  constructor(private readonly url: string | null) {}

  private connect(): Promise<WebSocket> {
    if (this.ready) return this.ready;
    const url = this.url;
    if (!url) return Promise.reject(new Error("This page was opened without its bridge token."));
    this.ready = new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(url);
      let opened = false;
      ws.onopen = () => {
        opened = true;
        this.retryMs = RETRY_MIN_MS;
        resolve(ws);
      };
      ws.onmessage = (m) => this.onMessage(m.data);
      ws.onclose = () => {
        this.ready = null;
        for (const p of this.pending.values()) p.reject(new UnreachableError("The connection to Harborlume closed."));
        this.pending.clear();
        for (const settle of this.late.values()) settle();
        this.late.clear();
        if (!opened) reject(new NotOpenError("Harborlume is not reachable."));
        // Events only come over an open socket: keep one open while anyone listens.
        if (this.listeners.size > 0) {
          const wait = this.retryMs;
          this.retryMs = Math.min(RETRY_MAX_MS, this.retryMs * 2);
          setTimeout(() => void this.connect().catch(() => undefined), wait);
        }
      };
    });
    return this.ready;
  }

  private onMessage(data: unknown): void {
    if (typeof data !== "string") return;
    let msg: { id?: unknown; ok?: unknown; result?: unknown; error?: unknown; event?: unknown; payload?: unknown };
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof msg.event === "string") {
      for (const cb of [...(this.listeners.get(msg.event) ?? [])]) {
        try {
          cb(msg.payload);
        } catch (e) {
          console.error("🔌 event listener failed:", e);
        }
      }
      return;
    }
    if (typeof msg.id !== "number") return;
    // The answer of a call already told it timed out changes nothing but its `settled`.
    const settle = this.late.get(msg.id);
    if (settle) {
      this.late.delete(msg.id);
      settle();
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.ok === true) p.resolve(msg.result ?? null);
    else p.reject(new CommandError(typeof msg.error === "string" ? msg.error : "The command failed."));
  }

  /**
   * Calls `cmd`; it may take as long as the program's table says, or
   * `timeoutMs` when given, counted from this call (the user's action), the
   * wait for the table and for the connection included.
   */
  invoke(cmd: string, args: Record<string, unknown>, timeoutMs?: number | null): Promise<unknown> {
    const began = Date.now();
    if (timeoutMs !== undefined) return this.send(cmd, args, timeoutMs);
    return this.commandLimits().then((limits) => {
      const ms = limitOf(limits, cmd);
      if (ms === null) return this.send(cmd, args, null);
      const left = began + ms - Date.now();
      // Its time ran out while the table was asked for: it is never sent.
      if (left <= 0) return Promise.reject(new TimedOutError(Promise.resolve()));
      return this.send(cmd, args, left);
    });
  }

  // The table, or null when it could not be read (asked again at the next call).
  private commandLimits(): Promise<Map<string, Limit> | null> {
    this.limits ??= this.send("command_limits", {}, CALL_TIMEOUT_MS).then(parseLimits, () => {
      this.limits = null;
      return null;
    });
    return this.limits;
  }

  private send(cmd: string, args: Record<string, unknown>, timeoutMs: number | null): Promise<unknown> {
    const id = this.nextId++;
    // A call the caller was told failed is never sent afterwards: it belongs
    // to the time it was made in, and the page has moved on (the user read
    // "did not answer in time").
    let timedOut = false;
    let sent = false;
    const call = this.connect().then(
      (ws) =>
        new Promise((resolve, reject) => {
          if (timedOut) {
            reject(new TimedOutError(Promise.resolve()));
            return;
          }
          this.pending.set(id, { resolve, reject });
          try {
            ws.send(JSON.stringify({ id, cmd, args }));
            sent = true;
          } catch (e) {
            this.pending.delete(id);
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        }),
    );
    if (timeoutMs === null) return call;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        const wasSent = sent && this.pending.delete(id);
        const settled = wasSent ? new Promise<void>((r) => this.late.set(id, r)) : Promise.resolve();
        reject(new TimedOutError(settled));
      }, timeoutMs);
    });
    // The call's own failure after the time-out is the time-out's, already told.
    call.catch(() => undefined);
    return Promise.race([call, late]).finally(() => clearTimeout(timer));
  }

  listen(event: string, cb: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    void this.connect().catch(() => undefined);
    return () => {
      set!.delete(cb);
      if (set!.size === 0) this.listeners.delete(event);
    };
  }
}

export function bridgeUrl(loc: Location | undefined = globalThis.location): string | null {
  if (!loc) return null;
  const token = pageToken(loc.search);
  if (!token) return null;
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/bridge?token=${token}`;
}
