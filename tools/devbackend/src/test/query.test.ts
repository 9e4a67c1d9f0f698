import assert from "node:assert/strict";
import { test } from "node:test";
import { HttpError } from "../http_util.js";
import { parsePrefer, parseQuery } from "../query.js";

test("the desktop's restore query", () => {
  const q = parseQuery(
    "device_uuid=eq.phone%2D1&device_type=eq.phone&select=user_id,device_name,paired_at,public_key,peer:paired_to!inner(device_uuid)&peer.device_uuid=eq.pc-1",
  );
  assert.deepEqual(q.select, [
    { kind: "column", column: "user_id", alias: "user_id" },
    { kind: "column", column: "device_name", alias: "device_name" },
    { kind: "column", column: "paired_at", alias: "paired_at" },
    { kind: "column", column: "public_key", alias: "public_key" },
    { kind: "embed", alias: "peer", relation: "paired_to", inner: true, items: [{ kind: "column", column: "device_uuid", alias: "device_uuid" }] },
  ]);
  assert.deepEqual(q.filters, [
    { kind: "cond", column: "device_uuid", op: "eq", negate: false, value: "phone-1" },
    { kind: "cond", column: "device_type", op: "eq", negate: false, value: "phone" },
  ]);
  assert.deepEqual(q.embedFilters.get("peer"), [{ kind: "cond", column: "device_uuid", op: "eq", negate: false, value: "pc-1" }]);
});

test("the transfer sweep's query", () => {
  const q = parseQuery(
    "select=id&type=eq.file_transfer&status=in.(paused,running)&timestamp=lt.2025-03-01T09:00:00Z&or=(sender_device.eq.pc-1,receiver_device.eq.pc-1)&limit=200",
  );
  assert.deepEqual(q.filters, [
    { kind: "cond", column: "type", op: "eq", negate: false, value: "file_transfer" },
    { kind: "cond", column: "status", op: "in", negate: false, value: ["paused", "running"] },
    { kind: "cond", column: "timestamp", op: "lt", negate: false, value: "2025-03-01T09:00:00Z" },
    {
      kind: "or",
      negate: false,
      items: [
        { kind: "cond", column: "sender_device", op: "eq", negate: false, value: "pc-1" },
        { kind: "cond", column: "receiver_device", op: "eq", negate: false, value: "pc-1" },
      ],
    },
  ]);
  assert.equal(q.limit, 200);
});

test("other query forms", () => {
  const q = parseQuery('order=timestamp.desc,id&device_model=not.is.null&name=in.("a,b",c)&offset=5&on_conflict=user_id&columns="a","b"&and=(x.gt.1,or(y.eq.2,not.and(z.lte.3,w.neq."q,r")))&apikey=k&note=eq.a+b');
  assert.deepEqual(q.order, [
    { column: "timestamp", desc: true, nullsFirst: true },
    { column: "id", desc: false, nullsFirst: false },
  ]);
  assert.deepEqual(q.filters[0], { kind: "cond", column: "device_model", op: "is", negate: true, value: "null" });
  assert.deepEqual(q.filters[1], { kind: "cond", column: "name", op: "in", negate: false, value: ["a,b", "c"] });
  assert.deepEqual(q.filters[2], {
    kind: "and",
    negate: false,
    items: [
      { kind: "cond", column: "x", op: "gt", negate: false, value: "1" },
      {
        kind: "or",
        negate: false,
        items: [
          { kind: "cond", column: "y", op: "eq", negate: false, value: "2" },
          {
            kind: "and",
            negate: true,
            items: [
              { kind: "cond", column: "z", op: "lte", negate: false, value: "3" },
              { kind: "cond", column: "w", op: "neq", negate: false, value: "q,r" },
            ],
          },
        ],
      },
    ],
  });
  // "+" is a space in a query string, as the vendor's client encodes it.
  assert.deepEqual(q.filters[3], { kind: "cond", column: "note", op: "eq", negate: false, value: "a b" });
  assert.equal(q.filters.length, 4);
  assert.deepEqual([q.offset, q.onConflict, q.columns], [5, ["user_id"], ["a", "b"]]);
});

test("malformed queries are refused as bad requests", () => {
  const bad = [
    "id=equals.1",
    "id=eq",
    "id=in.a,b",
    "id=is.maybe",
    "limit=-1",
    "limit=ten",
    "order=id.sideways",
    "or=(a.eq.1",
    "or=()",
    "or=(justtext)",
    'select=id;drop table devices',
    "select=peer:paired_to(device_uuid",
    "a.b.c=eq.1",
    "id%22=eq.1",
  ];
  for (const s of bad) {
    assert.throws(() => parseQuery(s), (e: unknown) => e instanceof HttpError && e.status === 400, s);
  }
});

test("Prefer header", () => {
  assert.deepEqual(parsePrefer("return=representation, resolution=merge-duplicates,count=exact"), { returnMode: "representation", resolution: "merge-duplicates", count: true });
  assert.deepEqual(parsePrefer(undefined), { returnMode: undefined, resolution: undefined, count: false });
  assert.deepEqual(parsePrefer("return=everything"), { returnMode: undefined, resolution: undefined, count: false });
});
