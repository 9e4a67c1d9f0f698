// The page's constants. The product's identity is fixed when the page is
// built (vite.config.ts fills it from app.config.json). The outside addresses
// the page uses (the backend and its key, the product's web site, Apple's
// sign-in page) are the program's settings, read when the program serves the
// entry document: it carries them as a JSON data block (`PAGE_SETTINGS_ID`),
// so the page follows the backend the program was started with.

export interface PageIdentity {
  productName: string;
  version: string;
  identifier: string;
  appleClientId: string;
}

export interface PageSettings {
  backendUrl: string;
  publishableKey: string;
  siteUrl: string;
  appleAuthorize: string;
}

export type PageConfig = PageIdentity & PageSettings;

declare const __HL_PAGE_IDENTITY__: PageIdentity;
declare const __HL_PAGE_DEFAULTS__: PageSettings;

/** The id of the document's data block that holds the settings. */
export const PAGE_SETTINGS_ID = "hl-page-settings";

const trimSlash = (s: string) => s.replace(/\/+$/, "");

/**
 * The settings the document carries; a field it lacks (a page not served by
 * the program: the development server without them, unit tests) keeps its
 * default, the local backend stand-in.
 */
export function readPageSettings(doc: Document | undefined, defaults: PageSettings): PageSettings {
  let given: Record<string, unknown> = {};
  try {
    const text = doc?.getElementById(PAGE_SETTINGS_ID)?.textContent;
    const v: unknown = text ? JSON.parse(text) : null;
    if (v && typeof v === "object" && !Array.isArray(v)) given = v as Record<string, unknown>;
  } catch {
    /* an unreadable block counts as none */
  }
  const pick = (k: keyof PageSettings) => {
    const v = given[k];
    return typeof v === "string" && v !== "" ? v : defaults[k];
  };
  return {
    backendUrl: trimSlash(pick("backendUrl")),
    publishableKey: pick("publishableKey"),
    siteUrl: trimSlash(pick("siteUrl")),
    appleAuthorize: pick("appleAuthorize"),
  };
}

export const PAGE: PageConfig = {
  ...__HL_PAGE_IDENTITY__,
  ...readPageSettings(globalThis.document, __HL_PAGE_DEFAULTS__),
};
