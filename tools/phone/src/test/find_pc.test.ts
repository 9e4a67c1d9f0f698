// Reading where the paired PC is now, from what the PC announces.

import assert from "node:assert/strict";
import { test } from "node:test";
import { endpointFromBrowse, parseEndpoint } from "../lib/find_pc.js";
import { mdnsTxtId } from "../lib/mdns.js";

test("a published endpoint is an address and a port", () => {
  const cases: [unknown, ReturnType<typeof parseEndpoint>][] = [
    ["192.168.1.20:5001", { ip: "192.168.1.20", port: 5001 }],
    ["[fe80::1]:5000", { ip: "fe80::1", port: 5000 }],
    ["192.168.1.20", null],
    ["pc.local:5000", null],
    ["192.168.1.20:0", null],
    ["192.168.1.20:70000", null],
    ["192.168.1.20:50a", null],
    [null, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseEndpoint(text), want, String(text));
});

test("the mDNS record of this PC is told by its TXT id, not by its name", () => {
  const pc = "0F4B2C8E-1111-4A2B-9C3D-5E6F7A8B9C0D";
  const record = (address: string, port: number, uuid: string, name = "TEST-PC") =>
    `=;lo;IPv4;${name};_harborlume._tcp;local;test-pc.local;${address};${port};"id=${mdnsTxtId(uuid)}" "name=${name}"`;
  const output = [
    "+;lo;IPv4;TEST-PC;_harborlume._tcp;local",
    record("127.0.0.3", 5000, "another-pc", "TEST-PC"),
    record("127.0.0.2", 5001, pc, "renamed"),
  ].join("\n");
  assert.deepEqual(endpointFromBrowse(output, pc), { ip: "127.0.0.2", port: 5001 });
  assert.deepEqual(endpointFromBrowse(output, pc.toLowerCase()), { ip: "127.0.0.2", port: 5001 }, "the uuid's case does not matter");
  assert.equal(endpointFromBrowse(output, "a-third-pc"), null);
  assert.equal(endpointFromBrowse("Failed to create client object: Daemon not running\n", pc), null);
});
