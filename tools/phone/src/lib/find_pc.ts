// Finding the paired PC again when it no longer answers where the pairing
// says: a PC whose port was taken at its start listens on the next free one,
// and one that moved to another network has another address. The phone app
// looks in the two places the PC announces itself: the presence row it
// publishes at the backend (its `lan_endpoint`, readable by the account) and
// its mDNS record, whose TXT "id" names the PC by digest.

import { execFile } from "node:child_process";
import { isIP } from "node:net";
import { type BackendConfig } from "./backend.js";
import { jsonBody, send } from "./http.js";
import { mdnsTxtMatches } from "./mdns.js";

export interface PcEndpoint {
  ip: string;
  port: number;
}

// "192.168.1.20:5000" as the PC publishes it; null for anything else.
export function parseEndpoint(text: unknown): PcEndpoint | null {
  if (typeof text !== "string") return null;
  const at = text.lastIndexOf(":");
  if (at <= 0) return null;
  const ip = text.slice(0, at).replace(/^\[(.*)\]$/, "$1");
  const portText = text.slice(at + 1);
  if (isIP(ip) === 0 || !/^[0-9]{1,5}$/.test(portText)) return null;
  const port = Number(portText);
  return port >= 1 && port <= 65535 ? { ip, port } : null;
}

// The endpoint the PC last published at the backend, or null when its row
// has none (the PC publishes only while it is paired and signed in).
export async function presenceEndpoint(config: BackendConfig, jwt: string, pcUuid: string): Promise<PcEndpoint | null> {
  const r = await send({
    method: "GET",
    url: `${config.url.replace(/\/+$/, "")}/rest/v1/devices?device_uuid=eq.${encodeURIComponent(pcUuid)}&select=lan_endpoint`,
    headers: { apikey: config.apikey, authorization: `Bearer ${jwt}` },
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok || r.value.status < 200 || r.value.status > 299) return null;
  const rows = jsonBody(r.value);
  const first = Array.isArray(rows) && rows.length > 0 ? (rows[0] as Record<string, unknown>) : null;
  return first === null ? null : parseEndpoint(first.lan_endpoint);
}

// The TXT entries of one avahi-browse record: `"key=value" "key=value"`.
function txtEntries(text: string): Record<string, string> {
  const txt: Record<string, string> = {};
  for (const m of text.matchAll(/"([^"=]+)=([^"]*)"/g)) txt[m[1]!] = m[2]!;
  return txt;
}

// The PC's endpoint among the resolved records of `avahi-browse -p -r`
// (lines "=;iface;proto;name;type;domain;host;address;port;txt").
export function endpointFromBrowse(output: string, pcUuid: string): PcEndpoint | null {
  for (const line of output.split("\n")) {
    if (!line.startsWith("=;")) continue;
    const fields = line.split(";");
    if (fields.length < 10) continue;
    if (!mdnsTxtMatches(txtEntries(fields.slice(9).join(";")), pcUuid)) continue;
    const found = parseEndpoint(`${fields[7]}:${fields[8]}`);
    if (found !== null) return found;
  }
  return null;
}

// The PC's mDNS record, through the mDNS daemon on the system bus (`bus`,
// else the one DBUS_SYSTEM_BUS_ADDRESS or the system names); null when there
// is no daemon, no browser or no record of this PC.
export function mdnsEndpoint(pcUuid: string, options: { bus?: string; timeoutMs?: number } = {}): Promise<PcEndpoint | null> {
  const env = options.bus === undefined ? process.env : { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: options.bus };
  return new Promise((resolve) => {
    execFile("avahi-browse", ["-r", "-t", "-p", "_harborlume._tcp"], { env, timeout: options.timeoutMs ?? 5_000 }, (_e, stdout) => {
      resolve(endpointFromBrowse(typeof stdout === "string" ? stdout : "", pcUuid));
    });
  });
}
