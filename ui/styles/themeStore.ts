// The theme store and its operations: applied before the first frame from
// local storage, followed from the account's metadata on every PC, and told
// to the native side, which reports it to the phone.

import { create } from "zustand";
import { invoke } from "../shell";
import { DEFAULT_THEME, normaliseTheme, type ThemeId } from "./themes";

export const THEME_KEY = "hl.theme";

export const useThemeStore = create<{ theme: ThemeId }>(() => ({ theme: DEFAULT_THEME }));

export function applyTheme(id: ThemeId): void {
  const root = document.documentElement;
  if (id === "aurora") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", id);
  useThemeStore.setState({ theme: id });
  try {
    invoke("set_ui_theme", { theme: id }).catch(() => undefined);
  } catch {
    /* ignored */
  }
}

function reducedMotion(): boolean {
  try {
    return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
  } catch {
    return false;
  }
}

export interface ViewTransitionLike {
  finished: Promise<unknown>;
  ready?: Promise<unknown>;
  updateCallbackDone?: Promise<unknown>;
}

/**
 * A transition that a newer one skips rejects its `ready` promise ("Transition
 * was skipped"); nobody waits for it, so it is marked handled here.
 */
export function quietTransition<T extends ViewTransitionLike>(t: T): T {
  for (const p of [t.ready, t.updateCallbackDone, t.finished]) p?.catch(() => undefined);
  return t;
}

export function setTheme(id: ThemeId, remember = true, animate = false): void {
  const doc = document as Document & { startViewTransition?: (cb: () => void) => ViewTransitionLike };
  if (animate && typeof doc.startViewTransition === "function" && !reducedMotion() && id !== useThemeStore.getState().theme) {
    const root = document.documentElement;
    root.setAttribute("data-theme-switch", "1");
    try {
      const t = quietTransition(doc.startViewTransition(() => applyTheme(id)));
      t.finished.finally(() => root.removeAttribute("data-theme-switch")).catch(() => undefined);
    } catch {
      root.removeAttribute("data-theme-switch");
      applyTheme(id);
    }
  } else {
    applyTheme(id);
  }
  if (remember) {
    try {
      localStorage.setItem(THEME_KEY, id);
    } catch {
      /* ignored */
    }
  }
}

export function startTheme(): void {
  let id: ThemeId | null = null;
  try {
    id = normaliseTheme(localStorage.getItem(THEME_KEY));
  } catch {
    id = null;
  }
  if (id) setTheme(id, true, false);
  else setTheme(DEFAULT_THEME, false, false);
}

/** A signed-in account's own choice wins over this PC's; an account without one keeps it. */
export function followAccountTheme(metadataTheme: unknown): void {
  const id = normaliseTheme(metadataTheme);
  if (id && id !== useThemeStore.getState().theme) setTheme(id, true, true);
}

/** The user's choice: applied here, then written to the account for the other PCs. */
export async function selectTheme(id: ThemeId, writeAccount: (id: ThemeId) => Promise<unknown>): Promise<void> {
  setTheme(id, true, true);
  try {
    await writeAccount(id);
  } catch {
    /* the account keeps its old choice */
  }
}
