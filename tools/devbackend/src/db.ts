// Opens the SQLite file (or memory) and creates the schema. The public tables
// come from schema.ts; the account tables and the call record are private to
// this stand-in and are never reachable through the REST routes.

import Database from "better-sqlite3";
import { existsSync, rmSync } from "node:fs";
import { TABLES, sqlType } from "./schema.js";

export type Db = Database.Database;

function quote(name: string): string {
  if (!/^[a-z_][a-z0-9_]*$/.test(name)) throw new Error(`Not a plain identifier: ${name}`);
  return `"${name}"`;
}
export { quote as quoteIdent };

export function openDatabase(file: string, fresh: boolean): Db {
  if (fresh && file !== ":memory:") {
    for (const f of [file, `${file}-wal`, `${file}-shm`]) if (existsSync(f)) rmSync(f);
  }
  const db = new Database(file);
  if (file !== ":memory:") db.pragma("journal_mode = WAL");
  db.pragma("foreign_keys = ON");
  db.exec(`
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT,
      user_metadata TEXT NOT NULL DEFAULT '{}',
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      last_sign_in_at TEXT
    );
    CREATE TABLE IF NOT EXISTS sessions (
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      created_at TEXT NOT NULL,
      refreshed_at TEXT
    );
    CREATE TABLE IF NOT EXISTS refresh_tokens (
      token_hash TEXT PRIMARY KEY,
      session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
      revoked INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS helper_credentials (
      pc_uuid TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      secret_hash TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS desktop_claims (
      device_uuid TEXT PRIMARY KEY,
      claim_hash TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS helper_queue (
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      pc_uuid TEXT NOT NULL,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      envelope TEXT NOT NULL,
      created_at TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS calls (
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      kind TEXT NOT NULL,
      name TEXT NOT NULL,
      time TEXT NOT NULL,
      user_id TEXT,
      auth TEXT NOT NULL,
      status INTEGER NOT NULL,
      body TEXT NOT NULL
    );
  `);
  for (const t of Object.values(TABLES)) {
    const cols = Object.entries(t.columns).map(([name, c]) => {
      const parts = [quote(name), sqlType(c.type)];
      if (name === t.primaryKey) parts.push("PRIMARY KEY");
      if (c.nullable === false) parts.push("NOT NULL");
      if (t.unique.includes(name)) parts.push("UNIQUE");
      if (name === t.owner) parts.push("REFERENCES users(id) ON DELETE CASCADE");
      return parts.join(" ");
    });
    db.exec(`CREATE TABLE IF NOT EXISTS ${quote(t.name)} (${cols.join(", ")})`);
  }
  return db;
}

/** Empties every table (the inspection route's reset). */
export function resetDatabase(db: Db): void {
  db.transaction(() => {
    for (const t of Object.keys(TABLES)) db.exec(`DELETE FROM ${quote(t)}`);
    for (const t of ["refresh_tokens", "sessions", "helper_credentials", "helper_queue", "desktop_claims", "calls", "users"]) db.exec(`DELETE FROM ${quote(t)}`);
  })();
}
