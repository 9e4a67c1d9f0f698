// Starts a backend stand-in in this process on 127.0.0.1 for one test file.

import type { TestContext } from "node:test";
import { parseSettings } from "../config.js";
import { startBackend, type Backend } from "../server.js";

export const INSPECT_KEY = "test-inspect-key";
export const KEY = "hl-dev-publishable-key";

export interface TestBackend extends Backend {
  /** fetch() against the stand-in, with the publishable key unless told otherwise. */
  call(path: string, init?: { method?: string; token?: string; body?: unknown; rawBody?: string; headers?: Record<string, string>; apikey?: string | null }): Promise<{ status: number; headers: Headers; json: any; text: string }>;
  signUp(email: string, password?: string): Promise<{ token: string; id: string; refresh: string }>;
  inspect(path: string): Promise<any>;
}

export async function startTestBackend(t: { after: TestContext["after"] } | TestContext, env: Record<string, string> = {}): Promise<TestBackend> {
  const settings = parseSettings(["--port", "0", "--db", ":memory:", "--quiet"], { HL_DEV_INSPECT_KEY: INSPECT_KEY, ...env });
  const b = await startBackend(settings);
  t.after(() => b.close());
  const call: TestBackend["call"] = async (path, init = {}) => {
    const headers: Record<string, string> = { ...(init.headers ?? {}) };
    if (init.apikey !== null) headers.apikey = init.apikey ?? KEY;
    if (init.token) headers.authorization = `Bearer ${init.token}`;
    let body: string | undefined;
    if (init.rawBody !== undefined) body = init.rawBody;
    else if (init.body !== undefined) body = JSON.stringify(init.body);
    if (body !== undefined) headers["content-type"] ??= "application/json";
    const r = await fetch(`${b.url}${path}`, { method: init.method ?? (body === undefined ? "GET" : "POST"), headers, body });
    const text = await r.text();
    let json: any;
    try {
      json = text === "" ? undefined : JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: r.status, headers: r.headers, json, text };
  };
  return {
    ...b,
    call,
    async signUp(email, password = "correct horse") {
      const r = await call("/auth/v1/signup", { body: { email, password } });
      if (r.status !== 200) throw new Error(`sign-up of ${email} failed: ${r.status} ${r.text}`);
      return { token: r.json.access_token, id: r.json.user.id, refresh: r.json.refresh_token };
    },
    async inspect(path) {
      const r = await fetch(`${b.url}/__inspect/${path}`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
      if (r.status !== 200) throw new Error(`inspect ${path}: ${r.status}`);
      return r.json();
    },
  };
}
