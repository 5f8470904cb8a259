import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The built folder is embedded into the program as its asset table, so the
// shape matters: one page, one entry bundle, one style sheet, and the mock and
// the two shell modules as chunks that are only fetched when needed. Files
// under 4 KiB (the smallest font subsets, the logo) become data URIs.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 4096,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
  },
});
