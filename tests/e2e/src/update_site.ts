// The update site for end-to-end tests: the feed stand-in of tools/devbackend
// serving a folder on 127.0.0.1, and release keys made at test time with the
// minisign program, which signs the installers the feed offers for the
// version each installs.

import { spawn, execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import type { TestContext } from "node:test";
import { Proc, repoRoot } from "./harness.js";

const run = promisify(execFile);
export const feedMain = path.join(repoRoot, "tools", "devbackend", "dist", "feed_main.js");

/** The feed's key for this host's installers. */
export const TARGET = `linux-${process.arch === "x64" ? "x86_64" : process.arch === "arm64" ? "aarch64" : process.arch}`;

export interface ReleaseKey {
  /** The base64 text of the public key file: what HL_UPDATER_PUBKEY takes. */
  publicKey: string;
  /**
   * The base64 text of the signature file of `file`, as the feed carries it,
   * made as every release is signed: its trusted comment names the version
   * the installer installs ("Harborlume <version>"), which the program
   * compares with the version the feed offers.
   */
  sign(file: string, version: string): Promise<string>;
}

export async function makeReleaseKey(dir: string, name: string): Promise<ReleaseKey> {
  await mkdir(dir, { recursive: true });
  const pub = path.join(dir, `${name}.pub`);
  const sec = path.join(dir, `${name}.key`);
  await run("minisign", ["-G", "-W", "-p", pub, "-s", sec]);
  return {
    publicKey: (await readFile(pub)).toString("base64"),
    async sign(file, version) {
      await run("minisign", ["-S", "-s", sec, "-m", file, "-t", `Harborlume ${version}`]);
      return (await readFile(`${file}.minisig`)).toString("base64");
    },
  };
}

export interface Release {
  version: string;
  notes?: string;
  pub_date?: string;
  /** The installer's file name under files/ and the query the download takes. */
  file: string;
  query?: string;
  signature: string;
}

export interface UpdateSite {
  url: string;
  dir: string;
  /** Writes an installer into files/ and returns its path. */
  addInstaller(name: string, bytes: Buffer): Promise<string>;
  publish(channel: "latest" | "beta", release: Release | { version: string }): Promise<void>;
  /** The paths the site was asked for, oldest first. */
  requests(): Promise<string[]>;
}

export async function startUpdateSite(t: TestContext, home: string): Promise<UpdateSite> {
  if (!existsSync(feedMain)) throw new Error(`feed stand-in not built: ${feedMain}`);
  const dir = path.join(home, "update-site");
  await mkdir(path.join(dir, "files"), { recursive: true });
  const child = spawn(process.execPath, [feedMain, "--port", "0", "--dir", dir, "--quiet"], { stdio: ["ignore", "pipe", "pipe"] });
  const proc = new Proc("feed", child);
  t.after(() => proc.stop());
  const url = (await proc.waitFor(/feed listening on (http:\/\/127\.0\.0\.1:\d+)/))[1];
  return {
    url,
    dir,
    async addInstaller(name, bytes) {
      const file = path.join(dir, "files", name);
      await writeFile(file, bytes);
      return file;
    },
    async publish(channel, release) {
      const r = release as Release;
      const feed: Record<string, unknown> = { version: release.version };
      if (r.notes !== undefined) feed.notes = r.notes;
      if (r.pub_date !== undefined) feed.pub_date = r.pub_date;
      if (r.file !== undefined) {
        feed.platforms = { [TARGET]: { url: `${url}/files/${r.file}${r.query ?? ""}`, signature: r.signature } };
      }
      await writeFile(path.join(dir, `${channel}.json`), JSON.stringify(feed));
    },
    async requests() {
      return (await fetch(`${url}/__requests`)).json() as Promise<string[]>;
    },
  };
}

/** Bytes that stand for an installer. */
export function installerBytes(size: number, seed: number): Buffer {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 131 + seed) & 0xff;
  return b;
}
