// Turns the built page into the desktop program's asset table and its
// application configuration, as C++ data:
//   embedded_assets.bin   every file as one brotli stream, back to back
//   embedded_assets.S     the blob, linked in as read-only data
//   embedded_assets.cpp   the sorted key table, the script hashes, the configuration
//
//   node scripts/embed-assets.mjs <dist dir> <out dir>

import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { resolveConfig } from "./app-config.mjs";

const [distArg, outArg] = process.argv.slice(2);
if (!distArg || !outArg) {
  process.stderr.write("usage: embed-assets.mjs <dist dir> <out dir>\n");
  process.exit(2);
}
const dist = path.resolve(distArg);
const out = path.resolve(outArg);
mkdirSync(out, { recursive: true });

function walk(dir, prefix = "") {
  const files = [];
  for (const name of readdirSync(dir).sort()) {
    if (name.startsWith(".")) continue;
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) files.push(...walk(full, `${prefix}/${name}`));
    else files.push({ key: `${prefix}/${name}`, full });
  }
  return files;
}

// Text shrinks a lot with the best setting; pictures are already compressed.
const TEXT = /\.(html|js|css|json|svg|txt)$/;
const quality = (key) => (TEXT.test(key) ? 11 : 2);

const files = walk(dist).sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
if (!files.some((f) => f.key === "/index.html")) throw new Error(`${dist} has no index.html`);
const html = readFileSync(path.join(dist, "index.html"), "utf8");
const bundle = /<script[^>]*src="(\/assets\/[^"]+\.js)"/.exec(html)?.[1];
if (!bundle) throw new Error("index.html names no script bundle");

const chunks = [];
let offset = 0;
const entries = files.map((f) => {
  const bytes = readFileSync(f.full);
  const stored = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: quality(f.key), [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  const e = { key: f.key, offset, size: stored.length, fileSize: bytes.length };
  chunks.push(stored);
  offset += stored.length;
  return e;
});
const blob = Buffer.concat(chunks);
const scriptHash = `'sha256-${createHash("sha256").update(readFileSync(path.join(dist, bundle.slice(1)))).digest("base64")}'`;

const { config, csp } = resolveConfig();
const win = config.app.windows[0];
const sec = config.app.security;

const str = (s) => JSON.stringify(String(s)); // JSON strings of ASCII text are valid C++ literals
if (![...JSON.stringify(config), csp].every((c) => c.charCodeAt(0) < 128)) throw new Error("the configuration must be ASCII");
const bool = (b) => (b ? "true" : "false");
const list = (name, items) => `constexpr std::string_view ${name}[] = {${items.map(str).join(", ")}};`;
const colour = (hex) => {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`backgroundColor ${hex} is not #rrggbbaa`);
  return m.slice(1).map((x) => `0x${x}`).join(", ");
};

const cpp = `// Made by ui/scripts/embed-assets.mjs from the built page and ui/app.config.json.
#include <cstdint>
#include <string_view>

#include "embedded_ui/assets.hpp"
#include "embedded_ui/config.hpp"

extern "C" const unsigned char hl_embedded_assets_blob[];

namespace hl::embedded_ui {
namespace {

// Sorted by key, byte for byte, for the exact-match lookup.
constexpr AssetEntry kFiles[] = {
${entries.map((e) => `    {${str(e.key)}, ${e.offset}u, ${e.size}u, ${e.fileSize}u},`).join("\n")}
};
${list("kGlobalHashes", [scriptHash])}
constexpr DocumentHashes kDocumentHashes[] = {
    {"/index.html", {}},
};

${list("kSchemes", config.plugins["deep-link"].desktop.schemes)}
${list("kEndpoints", config.plugins.updater.endpoints)}
${list("kIcons", config.bundle.icons)}

}  // namespace

constinit const AssetTable kEmbeddedAssets{kFiles, kGlobalHashes, kDocumentHashes, hl_embedded_assets_blob, ${blob.length}u};

constinit const AppConfiguration kAppConfiguration{
    .product_name = ${str(config.productName)},
    .version = ${str(config.version)},
    .identifier = ${str(config.identifier)},
    .frontend_dist = ${str(config.build.frontendDist)},
    .dev_url = ${str(config.build.devUrl)},
    .main_window =
        {
            .label = ${str(win.label)},
            .url = ${str(win.url)},
            .title = ${str(win.title)},
            .create = ${bool(win.create)},
            .visible = ${bool(win.visible)},
            .width = ${win.width},
            .height = ${win.height},
            .min_width = ${win.minWidth},
            .min_height = ${win.minHeight},
            .center = ${bool(win.center)},
            .decorations = ${bool(win.decorations)},
            .shadow = ${bool(win.shadow)},
            .transparent = ${bool(win.transparent)},
            .background_rgba = {${colour(win.backgroundColor)}},
            .resizable = ${bool(win.resizable)},
            .maximizable = ${bool(win.maximizable)},
            .minimizable = ${bool(win.minimizable)},
            .closable = ${bool(win.closable)},
            .maximized = ${bool(win.maximized)},
            .fullscreen = ${bool(win.fullscreen)},
            .focus = ${bool(win.focus)},
            .focusable = ${bool(win.focusable)},
            .always_on_top = ${bool(win.alwaysOnTop)},
            .always_on_bottom = ${bool(win.alwaysOnBottom)},
            .visible_on_all_workspaces = ${bool(win.visibleOnAllWorkspaces)},
            .skip_taskbar = ${bool(win.skipTaskbar)},
            .content_protected = ${bool(win.contentProtected)},
            .drag_drop_enabled = ${bool(win.dragDropEnabled)},
            .devtools = ${bool(win.devtools)},
            .zoom_hotkeys_enabled = ${bool(win.zoomHotkeysEnabled)},
            .incognito = ${bool(win.incognito)},
            .use_https_scheme = ${bool(win.useHttpsScheme)},
            .javascript_disabled = ${bool(win.javascriptDisabled)},
            .browser_extensions_enabled = ${bool(win.browserExtensionsEnabled)},
            .general_autofill_enabled = ${bool(win.generalAutofillEnabled)},
            .scroll_bar_style = ${str(win.scrollBarStyle)},
            .no_redirection_bitmap = ${bool(win.noRedirectionBitmap)},
        },
    .content_security_policy = ${str(csp)},
    .default_backend_domain = ${str(sec.hosts.backendDomain)},
    .site_url = ${str(config.page.siteUrl)},
    .apple_authorize = ${str(config.page.appleAuthorize)},
    .modify_csp = ${bool(!sec.dangerousDisableAssetCspModification)},
    .freeze_prototype = ${bool(sec.freezePrototype)},
    .asset_protocol_enabled = ${bool(sec.assetProtocol.enable)},
    .pattern = ${str(sec.pattern)},
    .with_global_shell = ${bool(config.app.withGlobalShell)},
    .deep_link_schemes = kSchemes,
    .updater = {.endpoints = kEndpoints, .pubkey = ${str(config.plugins.updater.pubkey)}, .windows_install_mode = ${str(config.plugins.updater.windows.installMode)}},
    .bundle_icons = kIcons,
    .license_file = ${str(config.bundle.licenseFile)},
    .package_name = ${str(config.package.name)},
    .package_authors = ${str(config.package.authors)},
    .package_description = ${str(config.package.description)},
};

}  // namespace hl::embedded_ui
`;

const digest = createHash("sha256").update(blob).digest("hex");
const asm = `// Made by ui/scripts/embed-assets.mjs: the compressed page files, linked in as read-only data.
// Blob digest ${digest}
    .section .rodata
    .balign 16
    .global hl_embedded_assets_blob
    .type hl_embedded_assets_blob, @object
hl_embedded_assets_blob:
    .incbin "${path.join(out, "embedded_assets.bin")}"
    .byte 0
    .size hl_embedded_assets_blob, . - hl_embedded_assets_blob
    .section .note.GNU-stack,"",@progbits
`;

// Each file is written whole and renamed into place, and only when it changed,
// so that an unchanged page compiles nothing again.
function put(name, content) {
  const file = path.join(out, name);
  try {
    if (Buffer.compare(readFileSync(file), Buffer.from(content)) === 0) return;
  } catch {
    /* not there yet */
  }
  writeFileSync(`${file}.tmp`, content);
  renameSync(`${file}.tmp`, file);
}
put("embedded_assets.bin", blob);
put("embedded_assets.S", asm);
put("embedded_assets.cpp", cpp);
writeFileSync(path.join(out, "page.stamp"), `${digest}\n`);
process.stdout.write(`📦 page: ${entries.length} files, ${blob.length} bytes compressed (${entries.reduce((n, e) => n + e.fileSize, 0)} bytes built)\n`);
