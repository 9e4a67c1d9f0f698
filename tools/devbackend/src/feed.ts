// A stand-in for the update site: the release feeds and the installers, from
// a folder, on 127.0.0.1.
//
//   GET /releases/latest.json   <dir>/latest.json   (missing: 204, no release)
//   GET /releases/beta.json     <dir>/beta.json     (missing: 204)
//   GET /files/<name>           <dir>/files/<name>  (missing: 404)
//       ?piece=<bytes>&pause=<ms>  sends the file in pieces with a pause between them
//       ?length=none               leaves out Content-Length
//   GET /__requests             every request path so far (with its query), oldest first

import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import type { AddressInfo } from "node:net";
import path from "node:path";

export interface Feed {
  server: Server;
  url: string;
  close(): Promise<void>;
}

const FILE_NAME = /^[A-Za-z0-9._-]+$/;

async function readOrNone(file: string): Promise<Buffer | undefined> {
  try {
    return await readFile(file);
  } catch {
    return undefined;
  }
}

function boundedNumber(text: string | null, max: number): number {
  if (text === null || !/^\d{1,9}$/.test(text)) return 0;
  return Math.min(Number(text), max);
}

export async function startFeed(options: { port: number; dir: string; quiet?: boolean }): Promise<Feed> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname !== "/__requests") requests.push(`${url.pathname}${url.search}`);
    if (!options.quiet) process.stderr.write(`feed: ${req.method} ${url.pathname}${url.search}\n`);
    const send = (status: number, body: Buffer | string = "", type = "text/plain") => {
      const data = typeof body === "string" ? Buffer.from(body) : body;
      res.writeHead(status, { "content-type": type, "content-length": String(data.length) });
      res.end(data);
    };
    const serve = async () => {
      if (req.method !== "GET") return send(405, "GET only");
      if (url.pathname === "/__requests") return send(200, JSON.stringify(requests), "application/json");
      const feed = /^\/releases\/(latest|beta)\.json$/.exec(url.pathname);
      if (feed) {
        const body = await readOrNone(path.join(options.dir, `${feed[1]}.json`));
        if (body === undefined) {
          res.writeHead(204);
          return res.end();
        }
        return send(200, body, "application/json");
      }
      const file = /^\/files\/(.+)$/.exec(url.pathname);
      if (file && FILE_NAME.test(file[1]) && !file[1].startsWith(".")) {
        const body = await readOrNone(path.join(options.dir, "files", file[1]));
        if (body === undefined) return send(404, "no such installer");
        const piece = boundedNumber(url.searchParams.get("piece"), body.length) || body.length;
        const pause = boundedNumber(url.searchParams.get("pause"), 10_000);
        const headers: Record<string, string> = { "content-type": "application/octet-stream" };
        if (url.searchParams.get("length") !== "none") headers["content-length"] = String(body.length);
        res.writeHead(200, headers);
        for (let at = 0; at < body.length; at += piece) {
          if (at > 0 && pause > 0) await new Promise((r) => setTimeout(r, pause));
          if (res.destroyed) return;
          res.write(body.subarray(at, at + piece));
        }
        return res.end();
      }
      return send(404, "not found");
    };
    serve().catch((e) => {
      if (!res.headersSent) send(500, String(e));
      else res.destroy();
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    server,
    url,
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
