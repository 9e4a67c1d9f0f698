// The application configuration, read by the page's build (the page's
// identity, and the defaults a page not served by the program falls back to)
// and by the asset table's generator (constants of the program). The outside
// addresses are settings of the program, looked up when it runs: the policy
// is kept here as a template whose backend sources the program fills from
// the backend it was started with, and the page gets its addresses from the
// document the program serves (see pageSettings).

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const CONFIG_FILE = path.join(here, "..", "app.config.json");

export const DEFAULT_BACKEND_URL = "http://127.0.0.1:54321";
export const DEFAULT_PUBLISHABLE_KEY = "hl-dev-publishable-key";

const setting = (env, name, fallback) => {
  const v = env[name];
  return v === undefined || v === "" ? fallback : v;
};

/**
 * The page's addresses from a set of settings (the process environment), by
 * the program's names: the backend (VITE_SUPABASE_URL and its key), the
 * product's web site (HL_SITE_URL) and Apple's sign-in page
 * (HL_APPLE_AUTHORIZE_URL). The development server hands them to the page in
 * the same data block as the program.
 */
export function pageSettings(config, env = {}) {
  return {
    backendUrl: setting(env, "VITE_SUPABASE_URL", DEFAULT_BACKEND_URL).replace(/\/+$/, ""),
    publishableKey: setting(env, "VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", DEFAULT_PUBLISHABLE_KEY),
    siteUrl: setting(env, "HL_SITE_URL", config.page.siteUrl).replace(/\/+$/, ""),
    appleAuthorize: setting(env, "HL_APPLE_AUTHORIZE_URL", config.page.appleAuthorize),
  };
}

/** The settings as the document's data block; "<" is escaped so no value can end the block. */
export function settingsBlock(settings) {
  return `<script type="application/json" id="hl-page-settings">${JSON.stringify(settings).replace(/</g, "\\u003c")}</script>`;
}

export function resolveConfig() {
  const config = JSON.parse(readFileSync(CONFIG_FILE, "utf8"));
  const hosts = config.app.security.hosts;
  // The backend's sources stay placeholders: the program fills them at run time.
  const fill = (text) => text.replace(/\{(\w+)\}/g, (whole, k) => {
    if (k === "backendDomain") return whole;
    if (k === "updateSite") return config.page.updateSite.replace(/\/+$/, "");
    if (!(k in hosts)) throw new Error(`app.config.json: unknown placeholder {${k}}`);
    return hosts[k];
  });
  // Directives joined by "; ", tokens by one space, the last one also closed by ";".
  const csp = config.app.security.csp.map((d) => d.map(fill).join(" ")).join("; ") + ";";
  config.plugins.updater.endpoints = config.plugins.updater.endpoints.map(fill);
  return {
    config,
    csp,
    identity: {
      productName: config.productName,
      version: config.version,
      identifier: config.identifier,
      appleClientId: config.page.appleClientId,
    },
    defaults: pageSettings(config),
  };
}
