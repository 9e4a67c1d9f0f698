// The application configuration with this build's settings applied: the
// backend's address and key (VITE_SUPABASE_URL, VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY)
// and the product's web addresses (VITE_HL_SITE_URL, VITE_HL_UPDATE_SITE).
// Read by the page's build (constants of the page) and by the asset table's
// generator (constants of the program), so both carry the same values.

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

/** The backend vendor's domain: the backend host without its first label, for a named host. */
export function backendDomain(url, fallback) {
  let host;
  try {
    host = new URL(url).hostname;
  } catch {
    return fallback;
  }
  const labels = host.split(".");
  if (/^[0-9.]+$/.test(host) || host.includes(":") || labels.length < 3) return fallback;
  return labels.slice(1).join(".");
}

export function resolveConfig(env = process.env) {
  const config = JSON.parse(readFileSync(CONFIG_FILE, "utf8"));
  const backendUrl = setting(env, "VITE_SUPABASE_URL", DEFAULT_BACKEND_URL).replace(/\/+$/, "");
  const publishableKey = setting(env, "VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY", DEFAULT_PUBLISHABLE_KEY);
  const siteUrl = setting(env, "VITE_HL_SITE_URL", config.page.siteUrl).replace(/\/+$/, "");
  const updateSite = setting(env, "VITE_HL_UPDATE_SITE", config.page.updateSite).replace(/\/+$/, "");
  const hosts = { ...config.app.security.hosts, backendDomain: backendDomain(backendUrl, config.app.security.hosts.backendDomain) };
  const fill = (text) => text.replace(/\{(\w+)\}/g, (_, k) => {
    if (k === "updateSite") return updateSite;
    if (!(k in hosts)) throw new Error(`app.config.json: unknown placeholder {${k}}`);
    return hosts[k];
  });
  // Directives joined by "; ", tokens by one space, the last one also closed by ";".
  const csp = config.app.security.csp.map((d) => d.map(fill).join(" ")).join("; ") + ";";
  config.plugins.updater.endpoints = config.plugins.updater.endpoints.map(fill);
  return {
    config,
    csp,
    page: {
      productName: config.productName,
      version: config.version,
      identifier: config.identifier,
      backendUrl,
      publishableKey,
      siteUrl,
      fontStylesheet: config.page.fontStylesheet,
      appleAuthorize: config.page.appleAuthorize,
      appleClientId: config.page.appleClientId,
    },
  };
}
