// The sign-in generation of this page: a Sign Out ends it. Every request that
// can bring a session, on either backend client, carries the generation it
// began in, and its answer counts only while that generation lasts; a sign-in
// answered after a Sign Out began (a password check, a sign-up, a link's code
// or account check, a refresh, a hand-off) never reaches the client, so
// nothing is stored and nobody is signed in by it, and the session it brought
// is ended at the backend.

export class Generation {
  private n = 0;

  /** The current generation, to take when a request starts. */
  take(): number {
    return this.n;
  }

  /** Whether the generation `g` was taken in has ended since. */
  ended(g: number): boolean {
    return g !== this.n;
  }

  /** Ends the current generation: every answer to a request begun in it is dropped. */
  end(): void {
    this.n++;
  }
}

/** Said instead of an answer that came after its generation ended. */
export class LateAnswerError extends Error {
  constructor() {
    super("The answer came after this PC signed out.");
  }
}

// Statuses whose response has no body (the Response constructor refuses one).
const NO_BODY = new Set([101, 204, 205, 304]);

/** The access token of a session an auth answer carries (a sign-in, sign-up or code exchange), if any. */
export function sessionTokenOf(body: string): string | null {
  try {
    const j = JSON.parse(body) as { access_token?: unknown; session?: { access_token?: unknown } } | null;
    const t = j?.access_token ?? j?.session?.access_token;
    return typeof t === "string" && t !== "" ? t : null;
  } catch {
    return null;
  }
}

/**
 * A fetch whose answers belong to the generation they were asked in. The
 * body is read before the check, so no answer slips past a Sign Out that
 * begins while it is read. A late answer is dropped (the caller sees a
 * failed request); when it carries a new session, `endLate` ends that session
 * at the backend, so no live session is left behind that nobody holds.
 */
export function generationFetch(gen: Generation, endLate: (accessToken: string) => void, base: typeof fetch = (...a) => fetch(...a), exempt: (url: string) => boolean = () => false): typeof fetch {
  return async (input, init) => {
    if (exempt(requestUrl(input))) return base(input, init);
    const g = gen.take();
    const res = await base(input, init);
    const body = NO_BODY.has(res.status) ? null : await res.arrayBuffer();
    if (gen.ended(g)) {
      const token = body === null ? null : sessionTokenOf(new TextDecoder().decode(body));
      if (token) endLate(token);
      throw new LateAnswerError();
    }
    return new Response(body, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/** A logout brings no session, and must reach the backend whatever generation it was sent in. */
export const isLogout = (url: string): boolean => {
  try {
    return new URL(url, "http://x").pathname.endsWith("/auth/v1/logout");
  } catch {
    return false;
  }
};

/**
 * One request that can bring a session, and the generation it began in. A
 * way in takes its ticket when the user's action (or the program's event)
 * starts it, and asks `live` before each step; a session it holds once the
 * generation is over is ended at the backend, never kept.
 */
export class Ticket {
  constructor(
    private readonly gen: Generation,
    readonly generation: number,
  ) {}

  get live(): boolean {
    return !this.gen.ended(this.generation);
  }
}

/** The gate every request that can bring a session passes, on either client. */
export class SignInGate {
  readonly generation = new Generation();

  constructor(private readonly endSession: (accessToken: string) => void) {}

  /** The ticket of a request that starts now. */
  ticket(): Ticket {
    return new Ticket(this.generation, this.generation.take());
  }

  /** Ends the generation: every ticket and every request begun so far is over. */
  end(): void {
    this.generation.end();
  }

  /** The fetch of a backend client: answers of an ended generation are dropped, their sessions ended. */
  fetch(base?: typeof fetch): typeof fetch {
    return generationFetch(this.generation, (t) => this.endSession(t), base, isLogout);
  }
}
