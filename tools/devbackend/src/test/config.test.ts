import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_JWT_SECRET, DEFAULT_PUBLISHABLE_KEY, parseSettings } from "../config.js";

test("flags and environment give the settings", () => {
  const s = parseSettings(["--port", "0", "--db", ":memory:"], {});
  assert.deepEqual(
    { port: s.port, db: s.db, fresh: s.fresh, secret: s.jwtSecret, key: s.publishableKey, life: s.tokenLifetimeSeconds, inspect: s.inspectKey },
    { port: 0, db: ":memory:", fresh: false, secret: DEFAULT_JWT_SECRET, key: DEFAULT_PUBLISHABLE_KEY, life: 3600, inspect: undefined },
  );
  const t = parseSettings(["--db", "x.db", "--port", "5432", "--fresh", "--token-lifetime", "5"], {
    HL_DEV_JWT_SECRET: "s3",
    HL_DEV_PUBLISHABLE_KEY: "pk",
    HL_DEV_INSPECT_KEY: "ik",
    HL_DEV_TOKEN_LIFETIME: "99",
  });
  assert.deepEqual([t.port, t.db, t.fresh, t.jwtSecret, t.publishableKey, t.tokenLifetimeSeconds, t.inspectKey], [5432, "x.db", true, "s3", "pk", 5, "ik"]);
  assert.equal(parseSettings(["--port", "1", "--db", "a"], { HL_DEV_TOKEN_LIFETIME: "99", HL_DEV_JWT_SECRET: "" }).tokenLifetimeSeconds, 99);
  assert.equal(parseSettings(["--port", "1", "--db", "a"], { HL_DEV_JWT_SECRET: "" }).jwtSecret, DEFAULT_JWT_SECRET);
});

test("bad command lines are refused with a sentence", () => {
  const cases: Array<[string[], RegExp]> = [
    [["--db", "a"], /--port is required/],
    [["--port", "1"], /--db is required/],
    [["--port", "70000", "--db", "a"], /not a number from 0 to 65535/],
    [["--port", "-1", "--db", "a"], /not a number/],
    [["--port"], /needs a value/],
    [["--port", "1", "--db", "a", "--token-lifetime", "0"], /at least 1/],
    [["--port", "1", "--db", "a", "--verbose"], /Unknown argument "--verbose"/],
  ];
  for (const [argv, re] of cases) assert.throws(() => parseSettings(argv, {}), re, argv.join(" "));
});
