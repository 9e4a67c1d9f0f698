// Command line: node dist/main.js --port <p> --db <file|:memory:> [--fresh]
// Prints "devbackend listening on http://127.0.0.1:<port>" once it is ready.

import { DEFAULT_JWT_SECRET, HELP, USAGE, parseSettings } from "./config.js";
import { startBackend } from "./server.js";

async function main(): Promise<void> {
  const argv = process.argv.slice(2);
  if (argv.includes("--help") || argv.includes("-h")) {
    process.stdout.write(`${HELP}\n`);
    process.exit(0);
  }
  let settings;
  try {
    settings = parseSettings(argv, process.env);
  } catch (e) {
    process.stderr.write(`devbackend: ${e instanceof Error ? e.message : String(e)}\n${USAGE}\n(--help lists every flag and variable)\n`);
    process.exit(2);
  }
  if (settings.jwtSecret === DEFAULT_JWT_SECRET && !settings.quiet) {
    process.stderr.write("devbackend: signing tokens with the built-in development secret (set HL_DEV_JWT_SECRET to change it); for local use only\n");
  }
  const backend = await startBackend(settings);
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    backend.close().then(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdout.write(`devbackend listening on ${backend.url}\n`);
}

main().catch((e) => {
  process.stderr.write(`devbackend: could not start: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
