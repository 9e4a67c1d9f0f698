import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
// @ts-expect-error: a plain ES module of the build
import { resolveConfig } from "./scripts/app-config.mjs";

const { page } = resolveConfig(process.env);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __HL_PAGE_CONFIG__: JSON.stringify(page),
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
        assetFileNames: "assets/index-[hash][extname]",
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
