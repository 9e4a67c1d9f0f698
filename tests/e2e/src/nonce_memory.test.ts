// The memory of upload frames received (frame-nonces.bin) is what keeps a
// captured frame from being taken again after a restart. A file that can't be
// written (a read-only mount, a full disk) costs that protection across a
// restart, and says so; it never costs the phone its upload. (A full disk and
// every other failure of a step are played by the unit tests, by count.)

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { makeFile, MiB, pair, restart, startDay, upload } from "./ordinary_day.js";
import { sendFile } from "../../../tools/phone/dist/lib/index.js";

const root = process.getuid?.() === 0;

// Each wrapper execs the program's command line after its own arguments, in a
// mount namespace of its own, with the file made unwritable by a mount there
// (which also refuses its rename: "Device or resource busy").
const UNWRITABLE: Array<{ what: string; wrap: (file: string, spare: string) => string[] }> = [
  {
    what: "a read-only mount",
    wrap: (file) => ["unshare", "-m", "--propagation", "private", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', file],
  },
  {
    what: "a read-only mount of an empty file in its place",
    wrap: (file, spare) => [
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      ': > "$1/empty" && mount --bind -o ro "$1/empty" "$0" && shift && exec "$@"', file, spare,
    ],
  },
];

for (const c of UNWRITABLE) {
  test(`uploads finish with frame-nonces.bin on ${c.what}, and the log says what that costs`, { skip: !root && "needs root for a mount namespace" }, async (t) => {
    const files = await mkdtemp(path.join(tmpdir(), "hl-nonces-"));
    t.after(() => rm(files, { recursive: true, force: true }));
    const first = path.join(files, "first.bin");
    const second = path.join(files, "second.bin");
    await makeFile(first, 3 * MiB);
    await makeFile(second, 40 * MiB);

    const day = await startDay(t, "nonces@example.test");
    const phone = await pair(day, "Nonces iPhone");
    await upload(day, phone, first); // the file now holds this key's memory
    const file = path.join(day.desktop.dataDir, "frame-nonces.bin");
    const spare = await mkdtemp(path.join(tmpdir(), "hl-nonces-fs-"));
    t.after(() => rm(spare, { recursive: true, force: true }));
    await restart(day, { wrap: c.wrap(file, spare) });

    const sent = await sendFile(phone.client, second);
    assert.ok(sent.ok, sent.ok ? "" : sent.error);
    await day.desktop.proc.waitFor(/frames are taken with the memory this run holds/);
  });
}
