// The phone tool's own data-port code (tools/phone) moving one file over the
// link benchmark's emulated Wi-Fi, in the phone tool's ranges (16 MiB, one
// connection each, one after another), to or from bench_link's PC. Prints
// "seconds <s>" when every range went through.
//
//   node bench/link/phone_tool.mjs up|down <host> <port> <transfer id> <bytes> <range bytes>
import { downloadRange, uploadRange } from "../../tools/phone/dist/lib/index.js";

const [mode, host, portText, transferId, sizeText, rangeText] = process.argv.slice(2);
const port = Number(portText), size = Number(sizeText), range = Number(rangeText);
// The benchmark's session key (bench/data_port_peer.hpp).
const key = Uint8Array.from({ length: 32 }, (_, i) => (i * 11 + 5) & 0xff);
const block = Buffer.alloc(2 * 1024 * 1024, 0x5a);

const start = performance.now();
for (let offset = 0; offset < size; offset += range) {
  const target = { host, port, key, transferId, offset, length: Math.min(range, size - offset) };
  const r =
    mode === "up"
      ? await uploadRange(target, { read: async (_at, n) => block.subarray(0, n) })
      : await downloadRange(target, { write: async () => {} });
  if (!r.ok || (mode === "up" && !r.value.acked) || (mode === "down" && r.value.bytes !== target.length)) {
    console.error(`the range at ${offset} failed: ${r.ok ? JSON.stringify(r.value) : r.error}`);
    process.exit(1);
  }
}
console.log(`seconds ${((performance.now() - start) / 1000).toFixed(4)}`);
