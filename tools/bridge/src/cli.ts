// `bridge`: drives a running desktop program through its page bridge, as the
// page would, for people trying the program without the window.
//
//   bridge signin --email a@b.c --password pw [--signup]   sign in (and sign up at the stand-in)
//   bridge signout
//   bridge invoke <command> ['{"json":"args"}']
//   bridge listen [event ...]                              print events until Ctrl-C
//
// The bridge file is found in the desktop's data folder (--file to name it).

import path from "node:path";
import os from "node:os";
import { CommandError, connect } from "./index.js";

function usage(): never {
  process.stderr.write(
    "usage: bridge [--file <page-bridge.json>] signin --email <e> --password <p> [--signup] [--backend <url>] [--apikey <key>]\n" +
      "       bridge [--file F] signout | invoke <command> [json-args] | listen [event ...]\n",
  );
  process.exit(2);
}

function defaultBridgeFile(): string {
  const config = process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config");
  return path.join(config, "Harborlume", "page-bridge.json");
}

function take(args: string[], flag: string): string | undefined {
  const i = args.indexOf(flag);
  if (i < 0) return undefined;
  const v = args[i + 1];
  if (v === undefined) usage();
  args.splice(i, 2);
  return v;
}

async function backendSession(backend: string, apikey: string, email: string, password: string, signup: boolean) {
  const post = (p: string, body: unknown) =>
    fetch(`${backend}/auth/v1${p}`, {
      method: "POST",
      headers: { apikey, "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  let r = await post("/token?grant_type=password", { email, password });
  if (!r.ok && signup) r = await post("/signup", { email, password });
  const j: any = await r.json().catch(() => ({}));
  if (!r.ok || typeof j.access_token !== "string") throw new Error(j.msg || j.message || `sign-in failed (HTTP ${r.status})`);
  return { jwt: j.access_token as string, userId: j.user.id as string };
}

// No bridge file, or one whose port no longer answers: the desktop program is
// not running (or ended without removing its file).
function notRunning(file: string, e: unknown): string | null {
  const code = (e as NodeJS.ErrnoException).code;
  if (code === "ENOENT") return `The desktop program is not running: there is no page bridge file ${file}.`;
  if (code === "ECONNREFUSED") return `The desktop program is not running: nothing answers at the port in ${file}.`;
  return null;
}

const HOW_TO_START =
  "Start it with `make run` in the repository (or run build/release/bin/harborlume_desktop), then try again; " +
  "--file names another page-bridge.json.";

async function main(): Promise<number> {
  const args = process.argv.slice(2);
  const file = take(args, "--file") ?? defaultBridgeFile();
  const [verb, ...rest] = args;
  if (!verb) usage();
  let bridge;
  try {
    bridge = await connect({ file });
  } catch (e) {
    const why = notRunning(file, e);
    if (why === null) throw e;
    console.error(`❌ ${why}\n   ${HOW_TO_START}`);
    return 1;
  }
  try {
    switch (verb) {
      case "signin": {
        const email = take(rest, "--email") ?? process.env.HL_PHONE_EMAIL;
        const password = take(rest, "--password") ?? process.env.HL_PHONE_PASSWORD;
        const backend = (take(rest, "--backend") ?? process.env.VITE_SUPABASE_URL ?? "http://127.0.0.1:54321").replace(/\/+$/, "");
        const apikey = take(rest, "--apikey") ?? process.env.VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY ?? "hl-dev-publishable-key";
        const signup = rest.includes("--signup");
        if (!email || !password) usage();
        const { jwt, userId } = await backendSession(backend, apikey, email, password, signup);
        await bridge.invoke("set_signed_out", { signedOut: false });
        await bridge.invoke("publish_device_key", { jwt, userId });
        // The user id is what write_helper_config takes.
        console.log(`✅ desktop signed in as ${email} (user id ${userId})`);
        return 0;
      }
      case "signout":
        await bridge.invoke("set_signed_out", { signedOut: true });
        console.log("✅ desktop signed out");
        return 0;
      case "invoke": {
        const [name, json] = rest;
        if (!name) usage();
        const result = await bridge.invoke(name, json ? JSON.parse(json) : {});
        console.log(JSON.stringify(result, null, 2));
        return 0;
      }
      case "listen": {
        const names = rest.length ? rest : ["hl:paired", "hl:presence", "hl:session-handoff", "hl:account-deleted", "mirror:status", "ancs:status", "ancs:list", "ancs:battery"];
        for (const n of names) bridge.listen(n, (payload) => console.log(`${n} ${JSON.stringify(payload)}`));
        await new Promise<void>((resolve) => process.once("SIGINT", () => resolve()));
        return 0;
      }
      default:
        usage();
    }
  } catch (e) {
    console.error(`❌ ${e instanceof CommandError ? e.message : (e as Error).message}`);
    return 1;
  } finally {
    await bridge.close();
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error(`❌ ${(e as Error).message}`);
  process.exit(1);
});
