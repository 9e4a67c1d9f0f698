// The phone tool (tools/phone) making sealed health requests to bench_link's
// PC over the emulated Wi-Fi, one after another on the connection the tool
// keeps, as the phone's heartbeat and commands go. Prints each request's
// milliseconds, one a line; exits non-zero when one got no sealed status
// that opened.
//
//   node bench/link/phone_requests.mjs <host> <port> <count> <pc public key> <pc uuid> <phone uuid>
import { PhoneClient } from "../../tools/phone/dist/lib/index.js";

const [host, portText, countText, pcPublicKey, pcUuid, phoneUuid] = process.argv.slice(2);
// The phone's identity key, as bench_link makes it (phone_identity_key).
const privateKey = Buffer.from(Array.from({ length: 32 }, (_, i) => (101 + i * 7) & 0xff));
const client = new PhoneClient({
  identity: { phone_uuid: phoneUuid, private_key: privateKey, device_name: "Bench iPhone" },
  pairing: {
    pc_ip: host, port: Number(portText), pc_uuid: pcUuid, pc_device_name: "Bench PC", pc_public_key: pcPublicKey,
    user_id: "bench-user", user_email: "bench@example.com", paired_at: 0,
  },
});

const times = [];
for (let i = 0; i < Number(countText); i++) {
  const start = performance.now();
  const r = await client.health();
  const ms = performance.now() - start;
  if (!r.ok || r.value.status !== 200 || r.value.sealed === null) {
    console.error(`request ${i + 1} failed: ${r.ok ? `status ${r.value.status}, sealed ${r.value.sealed !== null}` : r.error}`);
    process.exit(1);
  }
  times.push(ms);
}
console.log(times.map((t) => t.toFixed(3)).join("\n"));
