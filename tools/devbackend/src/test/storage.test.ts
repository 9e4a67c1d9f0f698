import assert from "node:assert/strict";
import { test } from "node:test";
import { KEY, startTestBackend } from "../testing/harness.js";

const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");

async function put(url: string, name: string, token: string | null, body: Buffer, type = "image/png", upsert = true) {
  const headers: Record<string, string> = { apikey: KEY, "content-type": type, "x-upsert": String(upsert) };
  if (token) headers.authorization = `Bearer ${token}`;
  const r = await fetch(`${url}/storage/v1/object/pfp/${name}`, { method: "POST", headers, body: new Uint8Array(body) });
  return { status: r.status, json: await r.json() };
}

test("the pfp bucket: upload, public read, owner-only overwrite and removal", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  const name = `${ann.id}-1700000000000.png`;

  assert.deepEqual(await put(b.url, name, ann.token, PNG), { status: 200, json: { Id: `pfp/${name}`, Key: `pfp/${name}` } });
  const read = await fetch(`${b.url}/storage/v1/object/public/pfp/${name}`);
  assert.equal(read.status, 200);
  assert.equal(read.headers.get("content-type"), "image/png");
  assert.deepEqual(Buffer.from(await read.arrayBuffer()), PNG);

  const cases: Array<[string, Promise<{ status: number; json: any }>, number]> = [
    ["no account", put(b.url, "x.png", null, PNG), 403],
    ["another account's object", put(b.url, name, bob.token, PNG), 403],
    ["an existing name without upsert", put(b.url, name, ann.token, PNG, "image/png", false), 409],
    ["a name that climbs out", put(b.url, "..%2Fx.png", ann.token, PNG), 400],
    ["an empty object", put(b.url, "e.png", ann.token, Buffer.alloc(0)), 400],
    ["another bucket", fetch(`${b.url}/storage/v1/object/avatars/a.png`, { method: "POST", headers: { apikey: KEY, authorization: `Bearer ${ann.token}` }, body: new Uint8Array(PNG) }).then(async (r) => ({ status: r.status, json: await r.json() })), 404],
  ];
  for (const [what, p, status] of cases) assert.equal((await p).status, status, what);

  // A stored type that is no picture is served as bytes.
  await put(b.url, "page.html", ann.token, Buffer.from("<script>1</script>"), "text/html");
  assert.equal((await fetch(`${b.url}/storage/v1/object/public/pfp/page.html`)).headers.get("content-type"), "application/octet-stream");

  const remove = (token: string) =>
    fetch(`${b.url}/storage/v1/object/pfp`, { method: "DELETE", headers: { apikey: KEY, authorization: `Bearer ${token}`, "content-type": "application/json" }, body: JSON.stringify({ prefixes: [name] }) }).then((r) => r.json());
  assert.deepEqual(await remove(bob.token), []);
  assert.equal((await fetch(`${b.url}/storage/v1/object/public/pfp/${name}`)).status, 200);
  assert.deepEqual(await remove(ann.token), [{ name, bucket_id: "pfp" }]);
  assert.equal((await fetch(`${b.url}/storage/v1/object/public/pfp/${name}`)).status, 404);
});

test("a password change asks for the mailed code when re-authentication is required", async (t) => {
  process.env.HL_DEV_REQUIRE_REAUTH = "1";
  t.after(() => delete process.env.HL_DEV_REQUIRE_REAUTH);
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com", "first-pass-1");
  const change = (body: object) => b.call("/auth/v1/user", { method: "PUT", token: ann.token, body });
  const first = await change({ password: "second-pass-2" });
  assert.equal(first.status, 400);
  assert.equal(first.json.error_code, "reauthentication_needed");
  assert.equal((await b.call("/auth/v1/reauthenticate", { token: ann.token })).status, 200);
  const mail = await b.inspect("reauth-mail?to=ann@example.com");
  assert.match(mail.code, /^\d{6}$/);
  const wrong = await change({ password: "second-pass-2", nonce: mail.code === "000000" ? "111111" : "000000" });
  assert.equal(wrong.json.error_code, "reauthentication_not_valid");
  assert.equal((await b.call("/auth/v1/reauthenticate", { token: ann.token })).status, 200);
  const fresh = await b.inspect("reauth-mail?to=ann@example.com");
  assert.equal((await change({ password: "second-pass-2", nonce: fresh.code })).status, 200);
  // The code is spent.
  assert.equal((await change({ password: "third-pass-3", nonce: fresh.code })).json.error_code, "reauthentication_not_valid");
  const signIn = await b.call("/auth/v1/token?grant_type=password", { body: { email: "ann@example.com", password: "second-pass-2" } });
  assert.equal(signIn.status, 200);
});
