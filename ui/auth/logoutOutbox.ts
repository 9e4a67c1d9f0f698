// The logouts this PC owes the backend: the access token of every session it
// let go of (a Sign Out's, or one a late answer brought after it) whose
// logout the backend has not confirmed yet, one entry per session. An entry
// goes only once the backend answered its logout; until then it is sent
// again, waiting longer each time, and at every start. The list is kept by
// the program in its secure store, so a second Sign Out adds to it instead
// of replacing the first one's, and a backend down at Sign Out still gets
// the logout once it answers again.

export const LOGOUTS_OWED_KEY = "hl.logoutsOwed";

/** How long a logout the backend did not answer waits before it is sent again, and how long one may go unanswered. */
export const logoutRetry = { firstMs: 5_000, maxMs: 60_000, answerMs: 20_000 };

/** A logout the backend holds without answering counts as unanswered after a while. */
function answeredWithin<T>(p: Promise<T>, ms: number): Promise<T | Error> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<Error>((resolve) => {
    timer = setTimeout(() => resolve(new Error("The backend did not answer the logout.")), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

export interface OutboxStore {
  read(): Promise<string | null>;
  write(value: string): Promise<void>;
}

/**
 * Whether the backend's answer to a logout ends the entry: it ended the
 * session, or it refuses the token (the session is gone, or the token no
 * longer opens anything). No answer, or a failing backend, keeps it owed.
 */
export function logoutSettled(error: unknown): boolean {
  if (!error) return true;
  const status = (error as { status?: unknown }).status;
  return status === 401 || status === 403 || status === 404;
}

/** The session an access token belongs to (its session_id), else the token itself. */
export function sessionOf(token: string): string {
  try {
    const part = token.split(".")[1] ?? "";
    const payload = JSON.parse(atob(part.replace(/-/g, "+").replace(/_/g, "/"))) as { session_id?: unknown };
    if (typeof payload.session_id === "string" && payload.session_id) return payload.session_id;
  } catch {
    /* not a token we can read: it stands for itself */
  }
  return token;
}

export function parseOwed(v: string | null): string[] {
  if (v === null) return [];
  try {
    const j = JSON.parse(v) as unknown;
    return Array.isArray(j) ? j.filter((t): t is string => typeof t === "string" && t !== "") : [];
  } catch {
    return [];
  }
}

export class LogoutOutbox {
  // Every change reads and writes the whole list: one at a time.
  private chain: Promise<unknown> = Promise.resolve();
  // Entries the program could not keep yet (it did not answer): sent from here meanwhile.
  private readonly unkept = new Map<string, string>();
  // The sessions whose logout is on its way now.
  private readonly inFlight = new Set<string>();
  private retry: ReturnType<typeof setTimeout> | null = null;
  private waitMs: number | null = null;

  constructor(
    private readonly store: OutboxStore,
    /** Sends one logout; resolves to the backend's error, if any. */
    private readonly logout: (accessToken: string) => Promise<unknown>,
  ) {}

  private serial<T>(step: () => Promise<T>): Promise<T> {
    const next = this.chain.then(step, step);
    this.chain = next.catch(() => undefined);
    return next;
  }

  private async update(change: (owed: Map<string, string>) => void): Promise<void> {
    const owed = new Map(parseOwed(await this.store.read()).map((t) => [sessionOf(t), t]));
    change(owed);
    await this.store.write(JSON.stringify([...owed.values()]));
  }

  /** Every logout owed, the program's and this run's. */
  async owed(): Promise<string[]> {
    const kept = await this.serial(() => this.store.read()).then(parseOwed, () => []);
    const all = new Map(kept.map((t) => [sessionOf(t), t]));
    for (const [s, t] of this.unkept) all.set(s, t);
    return [...all.values()];
  }

  /** Owes the logout of `accessToken`'s session; rejects when the program did not keep it (this run still sends it). */
  add(accessToken: string | null): Promise<void> {
    if (!accessToken) return Promise.resolve();
    const session = sessionOf(accessToken);
    this.unkept.set(session, accessToken);
    return this.serial(() => this.update((owed) => owed.set(session, accessToken))).then(() => {
      if (this.unkept.get(session) === accessToken) this.unkept.delete(session);
    });
  }

  private async settle(accessToken: string): Promise<void> {
    const session = sessionOf(accessToken);
    if (this.unkept.get(session) === accessToken) this.unkept.delete(session);
    // An entry the program cannot drop now is sent once more later; a second logout ends nothing.
    await this.serial(() => this.update((owed) => owed.get(session) === accessToken && owed.delete(session))).catch(() => undefined);
  }

  /**
   * Sends every logout owed that is not on its way already; what the backend
   * did not answer is sent again later. Resolves once those sent here are answered.
   */
  async flush(): Promise<void> {
    const sent = (await this.owed())
      .filter((token) => !this.inFlight.has(sessionOf(token)))
      .map(async (token) => {
        const session = sessionOf(token);
        this.inFlight.add(session);
        try {
          const answer = await answeredWithin(this.logout(token), logoutRetry.answerMs).catch((e: unknown) => e ?? new Error("The logout failed."));
          const settled = logoutSettled(answer);
          if (settled) await this.settle(token);
          else this.schedule();
        } finally {
          this.inFlight.delete(session);
        }
      });
    await Promise.all(sent);
  }

  /** One retry at a time, each waiting longer; an answered round starts the waits again. */
  private schedule(): void {
    if (this.retry) return;
    const wait = this.waitMs ?? logoutRetry.firstMs;
    this.waitMs = Math.min(wait * 2, logoutRetry.maxMs);
    this.retry = setTimeout(() => {
      this.retry = null;
      void this.flush().then(() => {
        if (!this.retry) this.waitMs = null;
      });
    }, wait);
  }
}
