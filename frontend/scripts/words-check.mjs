// Checks the page's word catalogues before the page is built: every entry has its
// English, Simplified and Traditional Chinese forms, the forms name the same
// {placeholders}, no English form holds Chinese, and every literal text the page's
// code hands to t() or tf() has an entry, so no text of the page's own is left
// untranslated. It fails, listing each fault, when any is found.
//
//   node scripts/words-check.mjs
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..");
const src = join(frontend, "src");

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return path.endsWith(".ts") && !path.endsWith(".d.ts") ? [path] : [];
  });
}

// The catalogue modules, transpiled as they are and loaded: the check reads the very
// tables the page reads.
const catalogueFiles = sources(src).filter((p) => /words[^/]*\.ts$/.test(p) || p.endsWith("stored_words.ts"));
const out = mkdtempSync(join(tmpdir(), "kestrune-words-"));
try {
  for (const file of catalogueFiles) {
    const js = ts
      .transpileModule(readFileSync(file, "utf8"), { compilerOptions: { module: ts.ModuleKind.ES2022, target: ts.ScriptTarget.ES2022 } })
      .outputText.replace(/from "(\.[^"]+)"/g, 'from "$1.mjs"');
    const target = join(out, relative(src, file)).replace(/\.ts$/, ".mjs");
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, js);
  }
  const load = (rel) => import(pathToFileURL(join(out, rel)).href);
  const { CATALOGUE } = await load("ui/settings/words.mjs");
  const { STORED_ENTRIES } = await load("ui/stored_words.mjs");

  const faults = [];
  const han = /\p{Script=Han}/u;
  const holes = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");
  const checkRow = (where, en, forms) => {
    if (!en.trim()) faults.push(`${where}: an entry without its English form`);
    if (han.test(en)) faults.push(`${where}: the English form holds Chinese: ${JSON.stringify(en)}`);
    if (!Array.isArray(forms) || forms.length !== 2) {
      faults.push(`${where}: ${JSON.stringify(en)} needs its Simplified and Traditional forms`);
      return;
    }
    forms.forEach((form, i) => {
      const name = i === 0 ? "Simplified" : "Traditional";
      if (typeof form !== "string" || !form.trim()) faults.push(`${where}: ${JSON.stringify(en)} has no ${name} form`);
      else if (holes(form) !== holes(en)) faults.push(`${where}: the ${name} form of ${JSON.stringify(en)} names other values: ${JSON.stringify(form)}`);
    });
  };
  for (const [en, forms] of Object.entries(CATALOGUE)) checkRow("page catalogue", en, forms);
  for (const [stored, [en, zh, tw]] of STORED_ENTRIES) checkRow(`stored word ${JSON.stringify(stored)}`, en, [zh, tw]);

  // Every literal text given to t() or tf() in the page's code, and every meaning and
  // text given to tc().
  let calls = 0;
  const literalOf = (quoted) =>
    quoted.startsWith("`") ? quoted.slice(1, -1) : JSON.parse(quoted.startsWith("'") ? `"${quoted.slice(1, -1).replace(/"/g, '\\"')}"` : quoted);
  const string = `("(?:[^"\\\\\\n]|\\\\.)*")`;
  const contextCall = new RegExp(`\\btc\\(\\s*${string}\\s*,\\s*${string}`, "g");
  for (const file of sources(src)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(contextCall)) {
      calls++;
      const key = `${literalOf(m[1])}\u0004${literalOf(m[2])}`;
      if (!Object.prototype.hasOwnProperty.call(CATALOGUE, key)) {
        const line = text.slice(0, m.index).split("\n").length;
        faults.push(`${relative(frontend, file)}:${line}: no entry for ${JSON.stringify(literalOf(m[2]))} meaning ${JSON.stringify(literalOf(m[1]))}`);
      }
    }
  }
  const call = /\bt[f]?\(\s*("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\$]|\\.)*`)/g;
  for (const file of sources(src)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(call)) {
      calls++;
      let literal;
      try {
        literal = m[1].startsWith("`") ? m[1].slice(1, -1) : JSON.parse(m[1].startsWith("'") ? `"${m[1].slice(1, -1).replace(/"/g, '\\"')}"` : m[1]);
      } catch {
        continue;
      }
      if (!Object.prototype.hasOwnProperty.call(CATALOGUE, literal)) {
        const line = text.slice(0, m.index).split("\n").length;
        faults.push(`${relative(frontend, file)}:${line}: no entry for ${JSON.stringify(literal)}`);
      }
    }
  }
  if (process.env.KESTRUNE_WORDS_VERBOSE) console.log(`${Object.keys(CATALOGUE).length} entries, ${STORED_ENTRIES.length} stored words, ${calls} texts given to t()`);
  if (faults.length) {
    console.error(`The page's word catalogues have ${faults.length} faults:\n  ${faults.join("\n  ")}`);
    process.exitCode = 1;
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
