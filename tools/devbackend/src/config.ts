// Settings of the stand-in, from command-line flags and the environment.
// Secrets (the token-signing secret, the inspection key) come from the
// environment only, so that they do not show up in process listings.

export interface Settings {
  port: number;
  db: string;
  fresh: boolean;
  /** HS256 secret that signs access tokens. For local development only. */
  jwtSecret: string;
  publishableKey: string;
  tokenLifetimeSeconds: number;
  /** Key of the inspection route; without one the route is switched off. */
  inspectKey: string | undefined;
  quiet: boolean;
  /** Sign-ups wait for their confirmation link (HL_DEV_CONFIRM_EMAIL=1); otherwise they are confirmed at once. */
  confirmEmail?: boolean;
  /** A folder that receives every mail as a file (HL_DEV_MAILBOX). */
  mailbox?: string;
  /** Address prefixes a mail's link may send the browser on to, besides harborlume:// (HL_DEV_REDIRECT_ALLOW, comma-separated). */
  redirectAllow?: string[];
}

export const DEFAULT_JWT_SECRET = "hl-dev-jwt-secret-local-development-only-0000";
export const DEFAULT_PUBLISHABLE_KEY = "hl-dev-publishable-key";
export const DEFAULT_TOKEN_LIFETIME = 3600;

export const USAGE =
  "usage: node dist/main.js --port <port> --db <file|:memory:> [--fresh] [--token-lifetime <seconds>] [--quiet]";

// The whole help: every flag and every variable the stand-in reads.
export const HELP = `${USAGE}

The backend stand-in (auth, REST, RPC, functions, realtime, storage) on 127.0.0.1.

flags:
  --port <port>               port on 127.0.0.1 (0 picks a free one)
  --db <file|:memory:>        the SQLite file, or memory
  --fresh                     delete the file before opening it
  --token-lifetime <seconds>  access-token lifetime (default 3600; wins over HL_DEV_TOKEN_LIFETIME)
  --quiet                     no request log lines
  --help                      this text

environment (read at start: a change needs a restart):
  HL_DEV_JWT_SECRET           the secret that signs access tokens (default: a development value)
  HL_DEV_PUBLISHABLE_KEY      the apikey every request carries (default hl-dev-publishable-key)
  HL_DEV_TOKEN_LIFETIME       access-token lifetime in seconds
  HL_DEV_INSPECT_KEY          the inspection route's key (unset: the route is off)
  HL_DEV_CONFIRM_EMAIL        1: a sign-up waits for its confirmation mail
  HL_DEV_MAILBOX              a folder that receives every mail (magic, reset links) as a file
  HL_DEV_REDIRECT_ALLOW       comma-separated prefixes a mail link may redirect to
  HL_DEV_REQUIRE_REAUTH       1: a password change needs the code of /auth/v1/reauthenticate`;

function parsePort(text: string): number {
  if (!/^\d{1,5}$/.test(text) || Number(text) > 65535) throw new Error(`The port "${text}" is not a number from 0 to 65535.`);
  return Number(text);
}

function parseLifetime(text: string, from: string): number {
  if (!/^\d{1,9}$/.test(text) || Number(text) < 1) throw new Error(`The token lifetime from ${from} ("${text}") is not a whole number of seconds of at least 1.`);
  return Number(text);
}

function envText(env: NodeJS.ProcessEnv, name: string): string | undefined {
  const v = env[name];
  return v === undefined || v === "" ? undefined : v;
}

export function parseSettings(argv: readonly string[], env: NodeJS.ProcessEnv): Settings {
  let port: number | undefined;
  let db: string | undefined;
  let fresh = false;
  let quiet = false;
  let lifetime: number | undefined;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = (): string => {
      const v = argv[i + 1];
      if (v === undefined) throw new Error(`The flag ${arg} needs a value.`);
      i++;
      return v;
    };
    switch (arg) {
      case "--port":
        port = parsePort(value());
        break;
      case "--db":
        db = value();
        if (db === "") throw new Error("The flag --db needs a file name or :memory:.");
        break;
      case "--fresh":
        fresh = true;
        break;
      case "--quiet":
        quiet = true;
        break;
      case "--token-lifetime":
        lifetime = parseLifetime(value(), "--token-lifetime");
        break;
      default:
        throw new Error(`Unknown argument "${arg}".`);
    }
  }
  if (port === undefined) throw new Error("The flag --port is required (0 picks a free port).");
  if (db === undefined) throw new Error("The flag --db is required (a file name or :memory:).");
  const envLifetime = envText(env, "HL_DEV_TOKEN_LIFETIME");
  return {
    port,
    db,
    fresh,
    quiet,
    jwtSecret: envText(env, "HL_DEV_JWT_SECRET") ?? DEFAULT_JWT_SECRET,
    publishableKey: envText(env, "HL_DEV_PUBLISHABLE_KEY") ?? DEFAULT_PUBLISHABLE_KEY,
    tokenLifetimeSeconds: lifetime ?? (envLifetime !== undefined ? parseLifetime(envLifetime, "HL_DEV_TOKEN_LIFETIME") : DEFAULT_TOKEN_LIFETIME),
    inspectKey: envText(env, "HL_DEV_INSPECT_KEY"),
    confirmEmail: envText(env, "HL_DEV_CONFIRM_EMAIL") === "1",
    mailbox: envText(env, "HL_DEV_MAILBOX"),
    redirectAllow: (envText(env, "HL_DEV_REDIRECT_ALLOW") ?? "https://harborlume.app/,http://127.0.0.1:")
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== ""),
  };
}
