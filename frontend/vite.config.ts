import { defineConfig } from "vite";

// The window serves the page from its own scheme, so every address in the build is
// relative. The entry loads either the workbench or the floating status window's
// surface, each a script and a style sheet of its own, so the island loads nothing
// of the workbench.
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
