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
  "usage: node dist/main.js --port <port> --db <file|:memory:> [--fresh] [--token-lifetime <seconds>] [--quiet]\n" +
  "environment: HL_DEV_JWT_SECRET, HL_DEV_PUBLISHABLE_KEY, HL_DEV_TOKEN_LIFETIME, HL_DEV_INSPECT_KEY";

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
