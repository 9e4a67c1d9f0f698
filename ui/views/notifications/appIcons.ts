// Where a notification's app icon comes from: the companion app's own logo,
// App Store artwork looked up by the native side (kept in memory for the
// page's life and in local storage across runs), else a built-in style.

import { invoke } from "../../shell";

export const COMPANION_APP_ID = "com.tallowmoorapps.harborlume.ios";
export const NO_ART_TRUST_MS = 604_800_000;
const KEY_PREFIX = "appicon:";

export interface IconCacheDeps {
  lookup(bundleId: string): Promise<string | null>;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  now(): number;
}

export class IconCache {
  private readonly memory = new Map<string, string | null>();
  private readonly inFlight = new Map<string, Promise<string | null>>();
  constructor(private readonly deps: IconCacheDeps) {}

  /** The value already known without asking, or undefined. */
  known(appId: string): string | null | undefined {
    if (!appId) return null;
    if (appId === COMPANION_APP_ID) return "/hl.png";
    return this.memory.has(appId) ? this.memory.get(appId)! : undefined;
  }

  artwork(appId: string): Promise<string | null> {
    if (!appId) return Promise.resolve(null);
    if (appId === COMPANION_APP_ID) return Promise.resolve("/hl.png");
    if (this.memory.has(appId)) return Promise.resolve(this.memory.get(appId)!);
    const stored = this.readLocal(appId);
    if (stored && (stored.url !== null || this.deps.now() - stored.at < NO_ART_TRUST_MS)) {
      this.memory.set(appId, stored.url);
      return Promise.resolve(stored.url);
    }
    const pending = this.inFlight.get(appId);
    if (pending) return pending;
    const p = this.deps
      .lookup(appId)
      .then((r) => {
        const url = typeof r === "string" && r !== "" ? r : null;
        this.memory.set(appId, url);
        try {
          this.deps.storage?.setItem(KEY_PREFIX + appId, JSON.stringify({ url, at: this.deps.now() }));
        } catch {
          /* a full storage keeps it for this page only */
        }
        return url;
      })
      .catch(() => {
        this.memory.set(appId, null);
        return null;
      })
      .finally(() => this.inFlight.delete(appId));
    this.inFlight.set(appId, p);
    return p;
  }

  private readLocal(appId: string): { url: string | null; at: number } | null {
    try {
      const raw = this.deps.storage?.getItem(KEY_PREFIX + appId);
      if (!raw) return null;
      const v = JSON.parse(raw);
      if (!v || typeof v !== "object" || typeof v.at !== "number" || !(v.url === null || typeof v.url === "string")) return null;
      return { url: v.url, at: v.at };
    } catch {
      return null;
    }
  }
}

const safeStorage = (() => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
})();

export const iconCache = new IconCache({
  lookup: (bundleId) => invoke<string | null>("lookup_app_icon", { bundleId }),
  storage: safeStorage,
  now: () => Date.now(),
});

/** The fallback palette's index for an app id. */
export function paletteIndex(appId: string): number {
  let h = 0;
  for (let i = 0; i < appId.length; i++) h = (Math.imul(h, 31) + appId.charCodeAt(i)) | 0;
  return Math.abs(h) % 6;
}
