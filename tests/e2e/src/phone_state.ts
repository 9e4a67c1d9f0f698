// A new phone paired with the desktop as the iPhone pairs, its identity and
// pairing then kept under <home>/phone, where the phone's command line finds
// them (`--state`).

import assert from "node:assert/strict";
import path from "node:path";
import { newIdentity, PhoneClient, saveIdentity, savePairing, type Identity, type Pairing } from "../../../tools/phone/dist/lib/index.js";
import { PUBLISHABLE_KEY, type Backend } from "./harness.js";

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
