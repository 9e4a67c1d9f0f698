// Command line: node dist/feed_main.js --port <p> --dir <folder> [--quiet]
// Prints "feed listening on http://127.0.0.1:<port>" once it is ready.

import { startFeed } from "./feed.js";

const USAGE = "usage: node dist/feed_main.js --port <port> --dir <folder> [--quiet]";
const HELP = `${USAGE}

The update-site stand-in on 127.0.0.1: serves the release feeds and the
installers of a folder (\`make run\` starts it on 54322 with build/release/update-site).

flags:
  --port <port>    port on 127.0.0.1 (0 picks a free one)
  --dir <folder>   the folder: latest.json, beta.json and the installers in files/
  --quiet          no request log lines
  --help           this text`;

async function main(): Promise<void> {
  const argv = process.argv.slice(2);
  if (argv.includes("--help") || argv.includes("-h")) {
    process.stdout.write(`${HELP}\n`);
    process.exit(0);
  }
  let port: number | undefined;
  let dir: string | undefined;
  let quiet = false;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port" && /^\d{1,5}$/.test(argv[i + 1] ?? "") && Number(argv[i + 1]) <= 65535) port = Number(argv[++i]);
    else if (argv[i] === "--dir" && argv[i + 1]) dir = argv[++i];
    else if (argv[i] === "--quiet") quiet = true;
    else {
      process.stderr.write(`feed: unknown argument ${argv[i]}\n${USAGE}\n`);
      process.exit(2);
    }
  }
  if (port === undefined || dir === undefined) {
    process.stderr.write(`${USAGE}\n`);
    process.exit(2);
  }
  const feed = await startFeed({ port, dir, quiet });
  const stop = () => feed.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  process.stdout.write(`feed listening on ${feed.url}\n`);
}

main().catch((e) => {
  process.stderr.write(`feed: could not start: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
