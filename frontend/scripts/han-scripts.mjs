// Which Chinese script a text is written in, as OpenCC reads it: a Traditional form that
// its Simplified to Traditional (Taiwan standard) conversion would change holds a
// character Taiwan writes otherwise (a Simplified one, or another region's variant), and
// a Simplified form that its Traditional (Taiwan) to Simplified conversion would change
// holds a Traditional one. A person reading the program in one script should never meet
// a character of the other, and neither form of an entry can be checked by eye once
// there are thousands.
import { readFileSync } from "node:fs";
import { ConverterBuilder } from "opencc-js/core";
import * as preset from "opencc-js/preset";
import ts from "typescript";

// What Taiwan writes where the conversion writes another form: the conversion leaves
// each listed word as written and converts the text between them, so the same
// character in any other word is still converted. (Listed in the conversion's own
// dictionaries instead, a word would lose to a longer phrase that overlaps it: 等待核准
// is segmented 等 · 待核 · 准.)
export const KEPT = {
  traditional: [
    // 臺 and 台 are both standard in Taiwan and 台 is the everyday one (平台, 後台,
    // 這台電腦); the conversion writes 臺, alone and in its phrases (平台 → 平臺).
    "台",
    // Simplified writes 准 for both 準 (standard, accurate) and 准 (to permit); Taiwan
    // keeps 准 in the words that permit, where the conversion would write 準 as in 標準
    // (and 覈准 for 核准, the form Taiwan no longer uses).
    "核准",
    "批准",
    "獲准",
    "准許",
    "不准",
  ],
  simplified: [],
};

// OpenCC's own s2tw and tw2s conversions, with the kept forms left as written.
const presetConverter = ConverterBuilder(preset);
const keeping = (convert, kept) => {
  if (!kept.length) return convert;
  const pieces = new RegExp(`(${[...kept].sort((a, b) => b.length - a.length).join("|")})`, "u");
  return (text) =>
    text
      .split(pieces)
      .map((piece, i) => (i % 2 ? piece : convert(piece)))
      .join("");
};
const toTraditional = keeping(presetConverter({ from: "cn", to: "tw" }), KEPT.traditional);
const toSimplified = keeping(presetConverter({ from: "tw", to: "cn" }), KEPT.simplified);

// What the conversion changes in text: "这→這"-style pairs, or the whole converted text
// where it changed the length (a phrase written with more or fewer characters).
function changes(text, convert) {
  const converted = convert(text);
  if (converted === text) return [];
  const [was, is] = [[...text], [...converted]];
  if (was.length !== is.length) return [`→ ${JSON.stringify(converted)}`];
  return [...new Set(was.flatMap((c, i) => (c === is[i] ? [] : [`${c}→${is[i]}`])))];
}

export const simplifiedOnly = (text) => changes(text, toTraditional);
export const traditionalOnly = (text) => changes(text, toSimplified);

// rows: [where, Simplified form, Traditional form]. A form that is no text is another
// fault, told elsewhere.
export function formFaults(rows) {
  const faults = [];
  for (const [where, zh, tw] of rows) {
    if (typeof tw === "string") {
      const found = simplifiedOnly(tw);
      if (found.length) faults.push(`${where}: the Traditional form holds characters Taiwan writes otherwise (${found.join(", ")}): ${JSON.stringify(tw)}`);
    }
    if (typeof zh === "string") {
      const found = traditionalOnly(zh);
      if (found.length) faults.push(`${where}: the Simplified form holds Traditional characters (${found.join(", ")}): ${JSON.stringify(zh)}`);
    }
  }
  return faults;
}

// A text that stands alone, outside the catalogues (a language's own name, a marker the
// program stores, a prompt): whichever script it is in, it is in that one only.
export function mixedFaults(where, text) {
  const simplified = simplifiedOnly(text);
  const traditional = simplified.length ? traditionalOnly(text) : [];
  if (!traditional.length) return [];
  return [`${where}: a text holds both scripts, Simplified (${simplified.join(", ")}) and Traditional (${traditional.join(", ")}): ${JSON.stringify(text)}`];
}

const han = /\p{Script=Han}/u;

// The literal texts of a source file that hold Chinese, each with its line, read as its
// language reads them: comments are no text. TypeScript through its own scanner; C++
// with adjacent literals joined as the compiler joins them; a stylesheet's strings; a
// page's text and attribute values.
export function hanLiterals(file) {
  const text = readFileSync(file, "utf8");
  if (!han.test(text)) return [];
  const found = file.endsWith(".ts") ? typeScriptLiterals(file, text) : file.endsWith(".html") ? htmlLiterals(text) : file.endsWith(".css") ? cssLiterals(text) : cppLiterals(text);
  return found.filter(([, literal]) => han.test(literal));
}

function typeScriptLiterals(file, text) {
  const tree = ts.createSourceFile(file, text, ts.ScriptTarget.ES2022, true);
  const out = [];
  const visit = (node) => {
    if (ts.isStringLiteralLike(node) || ts.isTemplateLiteralToken(node) || ts.isJsxText(node))
      out.push([tree.getLineAndCharacterOfPosition(node.getStart(tree)).line + 1, node.text]);
    ts.forEachChild(node, visit);
  };
  visit(tree);
  return out;
}

const lineAt = (text, index) => text.slice(0, index).split("\n").length;
// Comments blanked out, keeping every line where it was.
const blank = (text, pattern) => text.replace(pattern, (m) => m.replace(/[^\n]/g, " "));

function cssLiterals(text) {
  const code = blank(text, /\/\*[\s\S]*?\*\//g);
  return [...code.matchAll(/"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'/g)].map((m) => [lineAt(code, m.index), m[1] ?? m[2]]);
}

function htmlLiterals(text) {
  const page = blank(text, /<!--[\s\S]*?-->/g);
  return [...page.matchAll(/>([^<]+)<|"([^"]*)"/g)].map((m) => [lineAt(page, m.index), m[1] ?? m[2]]);
}

// C++ tokens enough to tell strings from comments: string literals (raw ones too,
// with an encoding prefix or not), character literals, comments. Adjacent string
// literals, across lines and a macro's line continuations, are one text.
function cppLiterals(text) {
  const out = [];
  let pending = null;
  const flush = () => {
    if (pending) out.push(pending);
    pending = null;
  };
  const add = (at, body) => {
    if (pending) pending[1] += body;
    else pending = [lineAt(text, at), body];
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i, i + 2);
    if (rest === "//") {
      i = text.indexOf("\n", i);
      if (i < 0) break;
      continue;
    }
    if (rest === "/*") {
      const end = text.indexOf("*/", i + 2);
      i = end < 0 ? text.length : end + 2;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(text.slice(i, i + 24));
    if (raw && (i === 0 || !/\w/.test(text[i - 1]))) {
      const close = `)${raw[1]}"`;
      const start = i + raw[0].length;
      const end = text.indexOf(close, start);
      add(i, text.slice(start, end < 0 ? text.length : end));
      i = end < 0 ? text.length : end + close.length;
      continue;
    }
    const c = text[i];
    if (c === '"' || (c === "'" && !/[0-9a-fA-F]/.test(text[i - 1] ?? ""))) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== "\n") j += text[j] === "\\" ? 2 : 1;
      if (c === '"') add(i, text.slice(i + 1, j));
      else flush();
      i = j + 1;
      continue;
    }
    // Between adjacent literals only space, line ends and a macro's continuations.
    if (!/\s|\\/.test(c)) flush();
    i++;
  }
  flush();
  return out;
}
