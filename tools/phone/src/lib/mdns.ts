// The desktop's mDNS record does not carry its uuid in the clear: TXT "id" is
// the SHA-256 of "harborlume-mdns-v1:" and the uuid with ASCII letters lowered.
// A phone that knows the pc_uuid computes the digest and compares.

import { createHash } from "node:crypto";

export const MDNS_SERVICE_TYPE = "_harborlume._tcp.local.";

export function mdnsTxtId(pcUuid: string): string {
  const lowered = pcUuid.replace(/[A-Z]/g, (ch) => ch.toLowerCase());
  return createHash("sha256").update(`harborlume-mdns-v1:${lowered}`, "utf8").digest("hex");
}

// True when a record's TXT entries name the PC with this uuid.
export function mdnsTxtMatches(txt: Record<string, string>, pcUuid: string): boolean {
  return txt.id === mdnsTxtId(pcUuid);
}
