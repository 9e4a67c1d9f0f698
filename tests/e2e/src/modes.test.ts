// What the program makes keeps its mode whatever the umask: under a shared
// group's 002 and a session's 000, no folder or file of its making can be
// written by another account, and none of its own (settings, keys, queues,
// logs) can be read by one. The desktop's shared folders (the applications
// and autostart folders) are 0755 with 0644 entries, as the desktop expects.

import { test } from "node:test";
import assert from "node:assert/strict";
import { chmod, lstat, mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { makeFile, MiB, pair, queue, restart, startDay, upload } from "./ordinary_day.js";

// What the test itself made in the home (the session's folders and the phone's state).
const MADE_BY_TEST = /^(config|data|tmp|programdata|Downloads)$|^phone-\d+(\/|$)/;
// The desktop's folders that its other programs read, and the machine's
// service registry (its services run as another account).
const SHARED = /^(data\/applications|config\/autostart|programdata\/hl-service-manager)(\/|$)|^config\/mimeapps\.list$/;
// The user's received files: read as the user's Downloads are.
const RECEIVED = /^Downloads\//;

async function walk(root: string, rel = ""): Promise<Array<{ rel: string; mode: number; dir: boolean; link: boolean }>> {
  const out = [];
  for (const name of await readdir(path.join(root, rel))) {
    const r = rel ? `${rel}/${name}` : name;
    const st = await lstat(path.join(root, r));
    out.push({ rel: r, mode: st.mode & 0o7777, dir: st.isDirectory(), link: st.isSymbolicLink() });
    if (st.isDirectory()) out.push(...(await walk(root, r)));
  }
  return out;
}

for (const mask of [0o002, 0o000]) {
  test(`under umask ${mask.toString(8).padStart(3, "0")} nothing the program makes is another account's to write or read`, async (t) => {
    const files = await mkdtemp(path.join(tmpdir(), "hl-modes-"));
    t.after(() => rm(files, { recursive: true, force: true }));
    const sent = path.join(files, "sent.bin");
    const queued = path.join(files, "queued.bin");
    await makeFile(sent, 1 * MiB);
    await makeFile(queued, 1 * MiB);

    const old = process.umask(mask);
    try {
      const day = await startDay(t, `modes-${mask}@example.test`);
      // A desktop session leaves ~/.local/share open to reading.
      await chmod(path.join(day.home, "data"), 0o755);
      const phone = await pair(day, "Modes iPhone");
      await upload(day, phone, sent);
      await queue(day, phone, [queued]);
      const pushed = await phone.client.clipPush({ kind: "text", text: "a password, often" });
      assert.ok(pushed.ok && pushed.value.success, JSON.stringify(pushed));
      // The page keeps its sign-in in the secure store.
      assert.equal(await day.bridge.invoke("secure_set", { key: "modes-test", value: "a session" }), null);
      await restart(day);
      await day.desktop.stop();

      const entries = (await walk(day.home)).filter((e) => !MADE_BY_TEST.test(e.rel) && !e.link);
      const mine = ["config.json", "session.json", "secure"].map((f) => `config/Harborlume/${f}`);
      for (const made of [...mine, "data/Harborlume/pending_downloads.json", "data/Harborlume/clipboard", "Downloads/sent.bin"])
        assert.ok(entries.some((e) => e.rel === made), `${made} in\n${entries.map((e) => e.rel).join("\n")}`);
      const wrong = entries.filter((e) => {
        if (e.mode & 0o022) return true;
        if (SHARED.test(e.rel) || RECEIVED.test(e.rel)) return false;
        return (e.mode & 0o077) !== 0;
      });
      assert.deepEqual(wrong.map((e) => `${e.rel} ${e.mode.toString(8)}`), []);
    } finally {
      process.umask(old);
    }
  });
}
