// Checks that every text of the back end's sources that holds Chinese is in one script
// (han-scripts.mjs): a Traditional text built outside the message catalogue (a prompt,
// the words a chat command is recognised by) holds no Simplified character, and a
// Simplified one no Traditional character. The catalogues themselves are read by the
// page's word check, form by form. It fails, listing each fault, when any is found.
//
//   node scripts/han-scripts-check.mjs [the repository's folder]
import { existsSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { hanLiterals, mixedFaults } from "./han-scripts.mjs";

const root = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The program's own sources. Tests and their fixtures are left out: a test holds a
// text's forms side by side in one literal, and feeds the program what a person wrote.
const sources = (dir) =>
  readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (/(^|_)test(s|ing|data)?(_|\.|$)|^pagetest$/.test(name)) return [];
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|h|def)$/.test(name) ? [path] : [];
  });

const faults = [];
for (const folder of ["src", "app"].map((f) => join(root, f)).filter(existsSync))
  for (const file of sources(folder))
    for (const [line, text] of hanLiterals(file)) faults.push(...mixedFaults(`${relative(root, file)}:${line}`, text));
if (faults.length) {
  console.error(`The back end's Chinese texts have ${faults.length} faults:\n  ${faults.join("\n  ")}`);
  process.exitCode = 1;
}
