// The update site's stand-in: feeds from a folder, installers in pieces.

import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { startFeed } from "../feed.js";

test("the feed stand-in serves releases and installers from its folder", async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "hl-feed-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, "files"));
  writeFileSync(path.join(dir, "latest.json"), JSON.stringify({ version: "1.0.2" }));
  writeFileSync(path.join(dir, "files", "setup.bin"), Buffer.alloc(1000, 7));
  const feed = await startFeed({ port: 0, dir, quiet: true });
  t.after(() => feed.close());

  const latest = await fetch(`${feed.url}/releases/latest.json`);
  assert.deepEqual([latest.status, await latest.json()], [200, { version: "1.0.2" }]);
  assert.equal((await fetch(`${feed.url}/releases/beta.json`)).status, 204);

  const whole = await fetch(`${feed.url}/files/setup.bin?piece=300&pause=20`);
  assert.equal(whole.headers.get("content-length"), "1000");
  assert.equal((await whole.arrayBuffer()).byteLength, 1000);
  const unsized = await fetch(`${feed.url}/files/setup.bin?length=none`);
  assert.equal(unsized.headers.get("content-length"), null);
  assert.equal((await unsized.arrayBuffer()).byteLength, 1000);
  for (const bad of ["/files/missing.bin", "/files/..%2Flatest.json", "/files/.hidden", "/elsewhere"]) {
    assert.equal((await fetch(`${feed.url}${bad}`)).status, 404, bad);
  }
  const seen = await (await fetch(`${feed.url}/__requests`)).json();
  assert.deepEqual(seen.slice(0, 3), ["/releases/latest.json", "/releases/beta.json", "/files/setup.bin?piece=300&pause=20"]);
});
