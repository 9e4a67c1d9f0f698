// A small HTTP/1.1 client on node:http: one connection per request (no agent
// keeps sockets open after a test), a time-out, and the whole reply body.

import { request as httpRequest, type IncomingHttpHeaders } from "node:http";
import { request as httpsRequest } from "node:https";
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
  const make = url.protocol === "https:" ? httpsRequest : httpRequest;
  return new Promise((resolve) => {
    let settled = false;
    const finish = (r: Result<HttpReply>) => {
      if (!settled) {
        settled = true;
        resolve(r);
      }
    };
    const r = make(url, { method: req.method, headers, agent: false, localAddress: req.localAddress }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => finish(ok({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) })));
      res.on("error", (e) => finish(err(`The reply from ${url.origin} broke off: ${e.message}.`)));
    });
    r.setTimeout(req.timeoutMs ?? DEFAULT_TIMEOUT_MS, () => {
      r.destroy(new Error("timed out"));
    });
    r.on("error", (e) => finish(unreachable(url, e, req.peer)));
    if (body !== undefined) r.write(body);
    r.end();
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
