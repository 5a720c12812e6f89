import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The built page is embedded into the program as exactly one page, one script bundle and one
// stylesheet (plus images), so everything is bundled into fixed names.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index.js",
        assetFileNames: (info) =>
          info.names?.some((n) => n.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    // Page tests render the whole page; on a shared machine the first render of a file can be slow.
    testTimeout: 30_000,
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
