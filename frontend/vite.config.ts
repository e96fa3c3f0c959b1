import { defineConfig, type Plugin } from "vite";
// @ts-expect-error: a script of the build's own, without types.
import { catalogueFiles, withCatalogues } from "./scripts/catalogues.mjs";

// One Chinese script's forms of the page's texts ("virtual:words/zh" and
// "virtual:words/zh-TW"), made from the catalogues as written (three forms to an
// entry): the page fetches only the script its window shows, and nothing for English,
// whose texts are the entries' keys.
function wordsByLanguage(): Plugin {
  const prefix = "virtual:words/";
  const columns: Record<string, number> = { zh: 0, "zh-TW": 1 };
  return {
    name: "kestrune-words-by-language",
    resolveId(id) {
      return id.startsWith(prefix) ? `\0${id}` : null;
    },
    async load(id) {
      if (!id.startsWith(`\0${prefix}`)) return null;
      const lang = id.slice(prefix.length + 1);
      const column = columns[lang];
      if (column === undefined) this.error(`no catalogue of the page's words for ${JSON.stringify(lang)}`);
      for (const file of catalogueFiles() as string[]) this.addWatchFile(file);
      const catalogue: Record<string, [string, string]> = await withCatalogues(
        async (load: (rel: string) => Promise<{ CATALOGUE: Record<string, [string, string]> }>) =>
          (await load("ui/settings/words_catalogue.mjs")).CATALOGUE,
      );
      const forms = Object.fromEntries(Object.entries(catalogue).map(([en, row]) => [en, row[column]]));
      return `export default ${JSON.stringify(forms)};`;
    },
  };
}

// The window serves the page from its own scheme, so every address in the build is
// relative.
export default defineConfig({
  base: "./",
  plugins: [wordsByLanguage()],
  // The scripts are written in ASCII, their other characters escaped: a script with one
  // character beyond Latin-1 (an ellipsis, a Han character) is held by the web engine in
  // two bytes a character, the whole of its source for the page's life.
  esbuild: { charset: "ascii" },
  build: {
    target: "es2021",
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
    // A module shared by chunks the entry fetches on their own (the address rules of the
    // Markdown renderer and of the workbench) would be a chunk of a few hundred bytes,
    // one more fetch before the workbench's script runs: such a chunk goes into the
    // entry's instead.
    rollupOptions: { output: { experimentalMinChunkSize: 1000 } },
  },
});
