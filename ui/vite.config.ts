import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
// @ts-expect-error: a plain ES module of the build
import { pageSettings, resolveConfig, settingsBlock } from "./scripts/app-config.mjs";

const { config, identity, defaults } = resolveConfig();

// The program hands the page its addresses in the document it serves; the
// development server does the same from its own environment.
const devSettings = (): Plugin => ({
  name: "hl-dev-page-settings",
  apply: "serve",
  transformIndexHtml: (html) => html.replace("</head>", `${settingsBlock(pageSettings(config, process.env))}</head>`),
});

export default defineConfig({
  plugins: [react(), tailwindcss(), devSettings()],
  define: {
    __HL_PAGE_IDENTITY__: JSON.stringify(identity),
    __HL_PAGE_DEFAULTS__: JSON.stringify(defaults),
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: process.env.HL_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    // One script module and one style sheet: the program serves a fixed set.
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        // The typefaces keep their names, so a reader of the asset table sees which is which.
        assetFileNames: (asset) => (asset.names.some((n) => n.endsWith(".woff2")) ? "assets/fonts/[name]-[hash][extname]" : "assets/index-[hash][extname]"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    // A test that provokes a failure on purpose logs it; the log is shown
    // only when that test fails, so a passing run reads clean.
    silent: "passed-only",
  },
});
