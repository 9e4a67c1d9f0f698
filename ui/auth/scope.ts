// One scope per signed-in account. It is made when a session with a user
// begins and owns everything the page does for that account: subscriptions,
// timers, polls and loads in flight. Signing out disposes of it in one step;
// whatever finishes after that finds the scope gone and does nothing.

import type { RealtimeChannel } from "@supabase/supabase-js";
import { listen } from "../shell";

type Stop = () => void;

export class AccountScope {
  private readonly stops: Stop[] = [];
  private readonly started = new Set<string>();
  private gone = false;

  constructor(readonly userId: string) {}

  get alive(): boolean {
    return !this.gone;
  }

  /** Runs `stop` when the scope goes (at once when it is already gone). */
  add(stop: Stop): void {
    if (this.gone) {
      stop();
      return;
    }
    this.stops.push(stop);
  }

  /** Runs `start` once per name for this account; what it returns is stopped with the scope. */
  once(name: string, start: (scope: AccountScope) => Stop | void): void {
    if (this.gone || this.started.has(name)) return;
    this.started.add(name);
    const stop = start(this);
    if (stop) this.add(stop);
  }

  interval(fn: () => void, ms: number): void {
    const t = setInterval(() => this.gone || fn(), ms);
    this.add(() => clearInterval(t));
  }

  timeout(fn: () => void, ms: number): Stop {
    const t = setTimeout(() => this.gone || fn(), ms);
    const stop = () => clearTimeout(t);
    this.add(stop);
    return stop;
  }

  /** A native event, heard while the scope lives. */
  listen<T>(event: string, cb: (payload: T) => void): void {
    this.add(listen<T>(event, (p) => this.gone || cb(p)));
  }

  /** A window event, heard while the scope lives. */
  onWindow(event: string, cb: () => void): void {
    const h = () => this.gone || cb();
    window.addEventListener(event, h);
    this.add(() => window.removeEventListener(event, h));
  }

  /**
   * A realtime channel of this account, opened only while the scope lives
   * and removed with it. `remove` is the backend client's channel removal.
   */
  channel(open: () => RealtimeChannel, remove: (ch: RealtimeChannel) => unknown): RealtimeChannel | null {
    if (this.gone) return null;
    const ch = open();
    this.add(() => void remove(ch));
    return ch;
  }

  /**
   * Waits for a load of this account. Once the scope is gone the answer is
   * dropped: the promise never settles, so nothing after the await runs.
   */
  wait<T>(p: PromiseLike<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      Promise.resolve(p).then(
        (v) => this.gone || resolve(v),
        (e: unknown) => this.gone || reject(e),
      );
    });
  }

  dispose(): void {
    if (this.gone) return;
    this.gone = true;
    for (const stop of this.stops.splice(0).reverse()) {
      try {
        stop();
      } catch (e) {
        console.error("🧹 stopping an account duty failed:", e);
      }
    }
  }
}
