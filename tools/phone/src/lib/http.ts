// A small HTTP/1.1 client on node:http: a time-out, and the whole reply body.
// Connections are kept between requests, as a phone's HTTP stack keeps them:
// a new connection for every request pays the TCP handshake each time, and
// on a lossy Wi-Fi a lost opening packet costs the kernel's 1 s
// retransmission time-out, which made the latency tail ten times the median.

import { Agent as HttpAgent, request as httpRequest, type ClientRequest, type IncomingHttpHeaders } from "node:http";
import { Agent as HttpsAgent, request as httpsRequest } from "node:https";
import { err, ok, type Result, type Unreachable } from "./session_key.js";

export interface HttpReply {
  status: number;
  headers: IncomingHttpHeaders;
  body: Buffer;
}

export interface HttpRequest {
  method: string;
  url: string;
  headers?: Record<string, string>;
  body?: string | Buffer;
  timeoutMs?: number;
  // Who answers at the address, for the message when nothing does.
  peer?: Unreachable;
  // The source address to connect from (a phone on another network).
  localAddress?: string;
}

export const DEFAULT_TIMEOUT_MS = 10_000;

const PEERS: Record<Unreachable, { name: string; where: (url: URL) => string }> = {
  desktop: { name: "desktop program", where: (url) => url.host },
  backend: { name: "backend", where: (url) => url.origin },
};

// The reason a request got no answer. A refused connection means nothing
// listens there: the program is not running (or runs elsewhere).
function unreachable(url: URL, e: NodeJS.ErrnoException, peer: Unreachable | undefined): Result<HttpReply> {
  if (peer === undefined) return err(`Could not reach ${url.origin}: ${e.message}.`);
  const { name, where } = PEERS[peer];
  if (e.code === "ECONNREFUSED") return { ok: false, error: `The ${name} is not running: nothing answers at ${where(url)}.`, unreachable: peer };
  return err(`Could not reach the ${name} at ${where(url)}: ${e.message}.`);
}

// Idle connections are closed by the client well before the desktop
// program's own idle limit (15 s), so that a request seldom meets one the
// server is closing; a few per host, so that a burst of requests does not
// leave the desktop holding many idle ones. Idle sockets do not keep the
// process alive (Node unrefs them).
const KEEP = { keepAlive: true, maxFreeSockets: 4, timeout: 5_000 };
const httpAgent = new HttpAgent(KEEP);
const httpsAgent = new HttpsAgent(KEEP);

// A kept connection that the server closed while it lay idle fails the next
// request sent on it before any reply: such a request never reached the
// server's handler, and is sent once more on a new connection.
function closedWhileIdle(r: ClientRequest, e: NodeJS.ErrnoException, replied: boolean): boolean {
  return r.reusedSocket && !replied && (e.code === "ECONNRESET" || e.code === "EPIPE" || e.code === "ECONNABORTED");
}

export function send(req: HttpRequest): Promise<Result<HttpReply>> {
  let url: URL;
  try {
    url = new URL(req.url);
  } catch {
    return Promise.resolve(err(`The address ${req.url} is not a valid URL.`));
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    return Promise.resolve(err(`The address ${req.url} is not an http or https URL.`));
  }
  const body = req.body === undefined ? undefined : Buffer.isBuffer(req.body) ? req.body : Buffer.from(req.body, "utf8");
  const headers: Record<string, string> = { ...(req.headers ?? {}) };
  if (body !== undefined) headers["content-length"] = String(body.length);
  const https = url.protocol === "https:";
  const make = https ? httpsRequest : httpRequest;
  return new Promise((resolve) => {
    let settled = false;
    const finish = (r: Result<HttpReply>) => {
      if (!settled) {
        settled = true;
        resolve(r);
      }
    };
    const attempt = (kept: boolean) => {
      let replied = false;
      const agent = kept ? (https ? httpsAgent : httpAgent) : false;
      const r = make(url, { method: req.method, headers, agent, localAddress: req.localAddress }, (res) => {
        replied = true;
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => finish(ok({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) })));
        res.on("error", (e) => finish(err(`The reply from ${url.origin} broke off: ${e.message}.`)));
      });
      r.setTimeout(req.timeoutMs ?? DEFAULT_TIMEOUT_MS, () => {
        r.destroy(new Error("timed out"));
      });
      r.on("error", (e: NodeJS.ErrnoException) => {
        if (kept && closedWhileIdle(r, e, replied)) attempt(false);
        else finish(unreachable(url, e, req.peer));
      });
      if (body !== undefined) r.write(body);
      r.end();
    };
    attempt(true);
  });
}

// The reply body as a JSON value, or null when it is not JSON.
export function jsonBody(reply: HttpReply): unknown {
  try {
    return JSON.parse(reply.body.toString("utf8"));
  } catch {
    return null;
  }
}
