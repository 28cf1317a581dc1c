/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// React's JSX goes through esbuild's automatic runtime; no framework plugin.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    // Every script chunk is named like the main one, so the shell's asset
    // table serves them all from /assets/index-<hash>.js.
    rollupOptions: {
      // lucide-react marks its modules "use client", which means nothing here.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  // The test files share one module cache in worker threads: none keeps
  // state of a module between its cases, so giving each file its own copy
  // of every module only made the run take twice as long (35 s against
  // 15 s on two processors).
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    pool: "threads",
    isolate: false,
  },
});
