import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The built page is embedded into the program as one page, one stylesheet (plus images) and its
// scripts under fixed names: the first script (the frame and the Capture view) and one per view
// loaded later (the embedded table serves every file of the build).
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
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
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
