import { defineConfig } from "vite";

// The window serves the page from its own scheme, so every address in the build is
// relative.
export default defineConfig({
  base: "./",
  build: {
    target: "es2021",
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
  },
});
