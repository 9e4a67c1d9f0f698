// A new phone paired with the desktop as the iPhone pairs, its identity and
// pairing then kept under <home>/phone, where the phone's command line finds
// them (`--state`).

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import type { TestContext } from "node:test";
import { type Bridge, connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import { newIdentity, PhoneClient, saveIdentity, savePairing, type Identity, type Pairing } from "../../../tools/phone/dist/lib/index.js";
import { PUBLISHABLE_KEY, type Backend, type Desktop } from "./harness.js";

export interface PairedPhone {
  identity: Identity;
  client: PhoneClient;
  pairing: Pairing;
  state: string;
}

export async function pairPhoneWithState(
  backend: Backend,
  home: string,
  qr: any,
  account: { access_token: string; user: { id: string } },
  email: string,
  phone: { name: string; seqStart?: number },
): Promise<PairedPhone> {
  const identity = newIdentity(phone.name);
  const client = new PhoneClient({ identity, seqStart: phone.seqStart });
  const paired = await client.pair(qr, {
    session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email },
    backend: { url: backend.url, apikey: PUBLISHABLE_KEY },
  });
  assert.ok(paired.ok && paired.value.pairing, paired.ok ? paired.value.message : paired.error);
  const state = path.join(home, "phone");
  saveIdentity(state, identity);
  savePairing(state, paired.value.pairing);
  return { identity, client, pairing: paired.value.pairing, state };
}

// The desktop signed in as the page signs it in (through the page bridge,
// which is closed when the test ends), and a new phone paired with it.
export async function signInAndPair(
  t: TestContext,
  backend: Backend,
  home: string,
  desktop: Desktop,
  login: { email: string; password: string },
  phone: { name: string; seqStart?: number },
): Promise<PairedPhone & { bridge: Bridge; account: { access_token: string; user: { id: string } }; serverPort: number }> {
  const account = await backend.signUp(login.email, login.password);
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  const server: any = await bridge.invoke("get_server_status");
  // The status may come before the PC's id is in it; config.json has it then.
  const pcUuid = server.pc_uuid ?? JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8")).pc_uuid;
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: pcUuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const paired = await pairPhoneWithState(backend, home, qr, account, login.email, phone);
  return { ...paired, bridge, account, serverPort: server.port };
}
