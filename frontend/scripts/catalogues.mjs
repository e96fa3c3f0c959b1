// Loads the page's word catalogues as they are written: every catalogue module of the
// page's sources transpiled into a folder of its own and imported there, so what reads
// them (the build's check, the build's tables of one language) reads the very tables
// the sources hold.
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

export const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

export function sources(dir = src) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return path.endsWith(".ts") && !path.endsWith(".d.ts") ? [path] : [];
  });
}

export const catalogueFiles = () => sources().filter((p) => /words[^/]*\.ts$/.test(p) || p.endsWith("stored_words.ts"));

// Runs read with load(path of a module under src, ".mjs" for ".ts"), which imports that
// module's transpiled copy; the copies are removed afterwards.
export async function withCatalogues(read) {
  const out = mkdtempSync(join(tmpdir(), "kestrune-words-"));
  try {
    for (const file of catalogueFiles()) {
      const js = ts
        .transpileModule(readFileSync(file, "utf8"), { compilerOptions: { module: ts.ModuleKind.ES2022, target: ts.ScriptTarget.ES2022 } })
        .outputText.replace(/from "(\.[^"]+)"/g, 'from "$1.mjs"');
      const target = join(out, relative(src, file)).replace(/\.ts$/, ".mjs");
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(target, js);
    }
    return await read((rel) => import(pathToFileURL(join(out, rel)).href));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
