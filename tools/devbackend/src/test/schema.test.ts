import assert from "node:assert/strict";
import { test } from "node:test";
import { canonicalTimestamp, filterOperand, toStored } from "../schema.js";
import { HttpError } from "../http_util.js";

test("time stamps become UTC with microseconds and +00:00", () => {
  const cases: Array<[string, string | undefined]> = [
    ["2025-03-01T08:15:30+00:00", "2025-03-01T08:15:30+00:00"],
    ["2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"],
    ["2025-03-01T08:15:30.123456700+00:00", "2025-03-01T08:15:30.123456+00:00"],
    ["2025-03-01T08:15:30.500Z", "2025-03-01T08:15:30.5+00:00"],
    ["2025-03-01T10:15:30+02:00", "2025-03-01T08:15:30+00:00"],
    ["2025-03-01T00:15:30-0130", "2025-03-01T01:45:30+00:00"],
    ["2025-03-01 08:15:30", "2025-03-01T08:15:30+00:00"],
    ["2025-02-30T00:00:00Z", undefined],
    ["2025-03-01T24:00:00Z", undefined],
    ["yesterday", undefined],
    ["2025-03-01", undefined],
  ];
  for (const [input, want] of cases) assert.equal(canonicalTimestamp(input), want, input);
  // The stored form sorts in time order.
  const a = canonicalTimestamp("2025-03-01T08:15:30Z")!;
  const b = canonicalTimestamp("2025-03-01T08:15:30.000001Z")!;
  const c = canonicalTimestamp("2025-03-01T08:15:30.5Z")!;
  assert.ok(a < b && b < c);
});

test("values are checked against their column type", () => {
  const ok: Array<[Parameters<typeof toStored>[0], unknown, unknown]> = [
    [{ type: "bool" }, true, 1],
    [{ type: "int" }, 42, 42],
    [{ type: "uuid" }, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"],
    [{ type: "text" }, null, null],
  ];
  for (const [col, v, want] of ok) assert.equal(toStored(col, v), want);
  const bad: Array<[Parameters<typeof toStored>[0], unknown]> = [
    [{ type: "bool" }, "true"],
    [{ type: "int" }, 1.5],
    [{ type: "int" }, "7"],
    [{ type: "text" }, 7],
    [{ type: "uuid" }, "not-a-uuid"],
    [{ type: "timestamptz" }, "soon"],
    [{ type: "float" }, "1e3"],
  ];
  for (const [col, v] of bad) {
    assert.throws(() => toStored(col, v), (e: unknown) => e instanceof HttpError && e.status === 400 && (e.body as { code: string }).code === "22P02", JSON.stringify(v));
  }
  assert.equal(filterOperand({ type: "bool" }, "true"), 1);
  assert.equal(filterOperand({ type: "timestamptz" }, "2025-03-01T09:00:00Z"), "2025-03-01T09:00:00+00:00");
  assert.throws(() => filterOperand({ type: "int" }, "1;drop"), HttpError);
});
