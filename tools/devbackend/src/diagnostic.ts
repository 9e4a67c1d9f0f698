// The status function's diagnostic mode: a test push to the phone paired with
// the PC. The stand-in keeps no push tokens; what a push to a phone would meet
// (a live token, a dead one, refused credentials, none stored) is set per
// phone through the inspection route, and the reply looks like the push
// service's ticket and receipts for it. A paired phone without a set state
// has no token stored.

import type { Db } from "./db.js";

export const PUSH_STATES = ["delivered", "DeviceNotRegistered", "InvalidCredentials", "MismatchSenderId", "no-token", "server-error"] as const;
export type PushState = (typeof PUSH_STATES)[number];

export function isPushState(v: unknown): v is PushState {
  return typeof v === "string" && (PUSH_STATES as readonly string[]).includes(v);
}

/** What a test push to each phone (by device_uuid) meets; memory only. */
export class PushStates {
  private readonly states = new Map<string, PushState>();
  set(deviceUuid: string, state: PushState): void {
    this.states.set(deviceUuid, state);
  }
  get(deviceUuid: string): PushState | undefined {
    return this.states.get(deviceUuid);
  }
  clear(): void {
    this.states.clear();
  }
}

/** A function reply; an undefined body is sent empty. */
export interface FunctionReply {
  status: number;
  body: unknown;
}

let nextTicket = 1;

/** The reply to a diagnostic call for the PC `pcUuid`. */
export function diagnosticReply(db: Db, pcUuid: string, states: PushStates): FunctionReply {
  const phone = db.prepare("SELECT device_uuid FROM devices WHERE paired_to = ? AND device_type = 'phone' ORDER BY rowid LIMIT 1").get(pcUuid) as
    | { device_uuid: string }
    | undefined;
  if (!phone) return { status: 404, body: { success: false, diagnostic: true, error: "no paired phone" } };
  const refused = (error: string, message: string): FunctionReply => ({
    status: 200,
    body: { success: false, diagnostic: true, phone: phone.device_uuid, ticket: { status: "error", message, details: { error } } },
  });
  switch (states.get(phone.device_uuid) ?? "no-token") {
    case "delivered": {
      const id = `ticket-${nextTicket++}`;
      return {
        status: 200,
        body: { success: true, diagnostic: true, phone: phone.device_uuid, ticket: { status: "ok", id }, receipts: { [id]: { status: "ok" } } },
      };
    }
    case "DeviceNotRegistered":
      return refused("DeviceNotRegistered", "The phone's push token is no longer registered.");
    case "InvalidCredentials":
      return refused("InvalidCredentials", "The push service refused the app's credentials.");
    case "MismatchSenderId":
      return refused("MismatchSenderId", "The push token belongs to another sender.");
    case "no-token":
      return { status: 404, body: { success: false, diagnostic: true, error: "no push token for the paired phone" } };
    case "server-error":
      return { status: 500, body: undefined };
  }
}
