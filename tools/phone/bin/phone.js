#!/usr/bin/env node
// Runs the compiled CLI (npm run build first).
import { main } from "../dist/cli.js";

const code = await main(process.argv.slice(2), process.env, {
  out: (line) => process.stdout.write(line + "\n"),
  err: (line) => process.stderr.write(line + "\n"),
});
process.exitCode = code;
