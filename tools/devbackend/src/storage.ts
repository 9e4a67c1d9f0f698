// File storage as the backend client's storage calls speak it, for the one
// public bucket the page uses ("pfp", profile pictures): upload (POST, with
// x-upsert), remove (DELETE with {prefixes}) and public read. Objects live in
// the database beside the tables. Anyone may read; only an account may
// upload, and an object belongs to the account that first stored it, so no
// one else can overwrite or remove it. Uploads are taken as raw bytes with
// their content type.

import type { IncomingMessage, ServerResponse } from "node:http";
import type { Db } from "./db.js";
import { HttpError, isPlainObject, parseJson, readBody, sendJson } from "./http_util.js";

export const PUBLIC_BUCKETS = new Set(["pfp"]);
export const MAX_OBJECT_BYTES = 6 * 1024 * 1024;
const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$/;
// Served only as what they are: a stored type that is not a picture is served as bytes.
const PICTURE_TYPE = /^image\/(png|jpeg|gif|webp|avif|bmp)$/;

export function storageError(status: number, error: string, message: string): HttpError {
  return new HttpError(status, { statusCode: String(status), error, message });
}

export function openStorage(db: Db): void {
  db.exec(`CREATE TABLE IF NOT EXISTS storage_objects (
    bucket TEXT NOT NULL,
    name TEXT NOT NULL,
    owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    bytes BLOB NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (bucket, name)
  )`);
}

function objectName(raw: string): string {
  if (!NAME_RE.test(raw) || raw.includes("..")) throw storageError(400, "InvalidKey", `Invalid key: ${raw}`);
  return raw;
}

function bucketOf(raw: string): string {
  if (!PUBLIC_BUCKETS.has(raw)) throw storageError(404, "Bucket not found", "Bucket not found");
  return raw;
}

/**
 * Answers /storage/v1/... ; `caller` gives the signed-in account of the
 * request (it throws for a bad token), or null for the publishable key alone.
 */
export async function storageRoute(
  db: Db,
  req: IncomingMessage,
  res: ServerResponse,
  method: string,
  sub: string,
  caller: () => string | null,
  cors: Record<string, string>,
): Promise<void> {
  const pub = /^\/object\/public\/([^/]+)\/(.+)$/.exec(sub);
  if (pub && (method === "GET" || method === "HEAD")) {
    const row = db.prepare("SELECT content_type, bytes FROM storage_objects WHERE bucket = ? AND name = ?").get(bucketOf(pub[1]), objectName(pub[2])) as
      | { content_type: string; bytes: Buffer }
      | undefined;
    if (!row) throw storageError(404, "not_found", "Object not found");
    res.writeHead(200, {
      ...cors,
      "content-type": PICTURE_TYPE.test(row.content_type) ? row.content_type : "application/octet-stream",
      "content-length": String(row.bytes.length),
      "x-content-type-options": "nosniff",
      "cache-control": "public, max-age=3600",
    });
    res.end(method === "HEAD" ? undefined : row.bytes);
    return;
  }
  const who = caller();
  const obj = /^\/object\/([^/]+)\/(.+)$/.exec(sub);
  if (obj && (method === "POST" || method === "PUT")) {
    if (!who) throw storageError(403, "Unauthorized", "new row violates row-level security policy");
    const bucket = bucketOf(obj[1]);
    const name = objectName(obj[2]);
    const type = String(req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
    if (type.startsWith("multipart/")) throw storageError(400, "InvalidRequest", "This stand-in takes the object's bytes as the request body, not a form.");
    const bytes = await readBody(req, MAX_OBJECT_BYTES);
    if (bytes.length === 0) throw storageError(400, "InvalidRequest", "The object is empty.");
    const upsert = method === "PUT" || String(req.headers["x-upsert"] ?? "") === "true";
    const existing = db.prepare("SELECT owner FROM storage_objects WHERE bucket = ? AND name = ?").get(bucket, name) as { owner: string } | undefined;
    if (existing && existing.owner !== who) throw storageError(403, "Unauthorized", "new row violates row-level security policy");
    if (existing && !upsert) throw storageError(409, "Duplicate", "The resource already exists");
    db.prepare(
      "INSERT INTO storage_objects (bucket, name, owner, content_type, bytes, created_at) VALUES (?, ?, ?, ?, ?, ?) " +
        "ON CONFLICT (bucket, name) DO UPDATE SET content_type = excluded.content_type, bytes = excluded.bytes",
    ).run(bucket, name, who, type || "application/octet-stream", bytes, new Date().toISOString());
    return sendJson(res, 200, { Id: `${bucket}/${name}`, Key: `${bucket}/${name}` }, cors);
  }
  const del = /^\/object\/([^/]+)$/.exec(sub);
  if (del && method === "DELETE") {
    if (!who) throw storageError(403, "Unauthorized", "new row violates row-level security policy");
    const bucket = bucketOf(del[1]);
    const body = parseJson(await readBody(req), (why) => storageError(400, "InvalidRequest", `The body is not JSON: ${why}`));
    const prefixes = isPlainObject(body) ? body.prefixes : undefined;
    if (!Array.isArray(prefixes) || prefixes.some((p) => typeof p !== "string")) throw storageError(400, "InvalidRequest", 'The body must be {"prefixes": [names]}.');
    const removed: Array<Record<string, unknown>> = [];
    for (const p of prefixes as string[]) {
      if (!NAME_RE.test(p)) continue;
      // Only the owner's own objects go; others are left and not listed.
      const n = db.prepare("DELETE FROM storage_objects WHERE bucket = ? AND name = ? AND owner = ?").run(bucket, p, who).changes;
      if (n > 0) removed.push({ name: p, bucket_id: bucket });
    }
    return sendJson(res, 200, removed, cors);
  }
  throw storageError(404, "not_found", `This backend has no storage endpoint ${method} /storage/v1${sub}.`);
}
