// An ordinary day with two phones of one account: the first pairs, sends and
// fetches; the second pairs, sends and fetches; the first pairs again (its
// session key comes back, since it is derived from the two identities) and
// goes on, also after a restart; and the desktop program is restarted in the
// middle of an upload, which the phone then sends again (the desktop keeps
// no upload across a restart). Each step ends
// with the files whole and nothing refused.

import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { sendFile } from "../../../tools/phone/dist/lib/index.js";
import { fetchAll, makeFile, MiB, pair, queue, restart, sha256File, startDay, upload } from "./ordinary_day.js";

test("two phones of one account take turns, the first paired again, and both go on sending and fetching, also after a restart", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "two-phones@example.test");
  const files = path.join(day.home, "files");

  // Each phone in turn: pairs, sends a file, fetches one the PC queued for it.
  const turn = async (phone: Awaited<ReturnType<typeof pair>>, round: string) => {
    await upload(day, phone, await makeFile(path.join(files, `${round}-up.bin`), 5 * MiB + 17));
    const down = await makeFile(path.join(files, `${round}-down.bin`), 3 * MiB + 5);
    await queue(day, phone, [down]);
    await fetchAll(phone, path.join(day.home, `inbox-${round}`), [down]);
  };
  const a = await pair(day, "First iPhone");
  await turn(a, "a1");
  const b = await pair(day, "Second iPhone");
  await turn(b, "b1");
  await pair(day, a);
  await turn(a, "a2");

  // After a restart the phone paired last is still paired and goes on.
  await restart(day, { ready: a });
  await turn(a, "a3");
  // The second phone pairs again after the restart; after another restart
  // the first pairs once more.
  await pair(day, b);
  await turn(b, "b2");
  await restart(day, { ready: b });
  await pair(day, a);
  await turn(a, "a4");

  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

test("a restart of the desktop program in the middle of an upload: the phone sends it again and it ends whole", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "restart-upload@example.test");
  const phone = await pair(day, "Restarting iPhone");
  const file = await makeFile(path.join(day.home, "files", "long.bin"), 24 * MiB + 3);

  // The desktop is stopped once a third of the file has gone.
  let stopping: Promise<unknown> | null = null;
  let restartFailed: unknown = null;
  const first = await sendFile(phone.client, file, {
    rangeBytes: 2 * MiB,
    onProgress: (p) => {
      if (stopping === null && p.done >= 8 * MiB) stopping = restart(day, { ready: phone }).catch((e) => (restartFailed = e));
    },
  });
  assert.ok(stopping !== null, "the desktop was restarted during the upload");
  await stopping;
  if (restartFailed) throw restartFailed;
  // The phone may have found the desktop back already and gone on; if not,
  // the same send again is taken.
  if (!first.ok) {
    const again = await sendFile(phone.client, file, { rangeBytes: 2 * MiB });
    assert.ok(again.ok, `${first.error}, then: ${again.ok ? "" : again.error}`);
  }
  assert.equal(await sha256File(path.join(day.receive, "long.bin")), await sha256File(file));
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});
