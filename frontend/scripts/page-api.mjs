// Writes the page's module of bound methods (src/api/methods.ts) and the list of
// their names (src/api/bound-methods.json) from the rows of
// src/desktop/page_methods.def and the feature folders' rows it includes, the one
// declaration the back end compiles too, and
// the page's union of agent events (src/api/agent-events.ts)
// from the rows of src/eventwire/event_shapes.def, which the back end's encoder is
// held to. A file is written only when its text changes, so a build that runs this
// leaves the tree as it was when nothing changed. With --check nothing is written: it
// fails, naming the stale files, when any differs from what the rows give.
//
//   node scripts/page-api.mjs [--check]
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..");
const srcDir = join(frontend, "..", "src");
const desktopDir = join(srcDir, "desktop");
const apiDir = join(frontend, "src", "api");
const shapesPath = join(frontend, "..", "src", "eventwire", "event_shapes.def");
const eventsPath = join(apiDir, "agent-events.ts");

// Each window's table of methods and what is made of it: the module of its methods,
// whose interface and name type the window's client imports, and its list of bound
// names. The module reads the record types its rows name as T. from its own module
// of hand-written types.
const tables = [
  {
    def: "page_methods.def",
    module: "methods.ts",
    bound: "bound-methods.json",
    iface: "Methods",
    names: "MethodName",
    about: [
      "// Every method the desktop back end binds for the page, with its arguments and the",
      "// value its promise resolves to. A method whose back-end result is only an error",
      "// resolves to null; its error rejects the promise. An empty tab ID means the active tab.",
    ],
    types: "./types",
    preamble: ["type Tab = string;", ""],
  },
];

// Splits a macro's argument text at its top-level commas; quoted texts keep theirs.
function splitArgs(text) {
  const out = [];
  let depth = 0;
  let quoted = false;
  let cur = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      cur += c;
      if (c === "\\") cur += text[++i];
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
    if (c === "," && depth === 0) {
      out.push(cur.trim());
      cur = "";
    } else {
      cur += c;
    }
  }
  if (cur.trim() !== "") out.push(cur.trim());
  return out;
}

// A call NAME(args...) as its name and arguments, or null.
function parseCall(text, where) {
  const m = /^([A-Z_]+)(?:\((.*)\))?$/s.exec(text);
  if (!m) throw new Error(`${where}: cannot read ${JSON.stringify(text)}`);
  return { macro: m[1], args: m[2] === undefined ? [] : splitArgs(m[2]) };
}

function unquote(text, where) {
  if (!/^"(?:[^"\\]|\\.)*"$/.test(text)) throw new Error(`${where}: ${text} must be a quoted text`);
  return JSON.parse(text);
}

// The TypeScript type of each parameter macro; the rest of its arguments only the
// back end reads (the error's wording of a record).
function paramType({ macro, args }, where) {
  const ts = (i, fallback) => (args.length > i ? unquote(args[i], where) : fallback);
  switch (macro) {
    case "PAGE_TEXT":
      return { type: ts(1, "string") };
    case "PAGE_TAB":
      return { type: "Tab" };
    case "PAGE_FLAG":
      return { type: "boolean" };
    case "PAGE_WHOLE":
    case "PAGE_NUMBER":
      return { type: "number" };
    case "PAGE_TEXTS":
      return { type: "string[]" };
    case "PAGE_OPTIONAL_TEXT":
      return { type: "string", optional: true };
    case "PAGE_RECORD":
    case "PAGE_VALUE":
      return { type: ts(1) };
    default:
      throw new Error(`${where}: unknown parameter ${macro}`);
  }
}

function resultType({ macro, args }, where) {
  switch (macro) {
    case "PAGE_NULL":
      return "null";
    case "PAGE_R_FLAG":
      return "boolean";
    case "PAGE_R_TEXT":
    case "PAGE_R_NUMBER":
    case "PAGE_R_RECORD":
    case "PAGE_R_LIST":
    case "PAGE_R_RECORD_OR_NULL":
    case "PAGE_R_LIST_OR_NULL":
      return unquote(args[0], where);
    default:
      throw new Error(`${where}: unknown result ${macro}`);
  }
}

// The rows in order: comments, blank lines and methods. A row is one line. A line
// #include "desktop/<folder>/page_methods.def" (or a folder's
// <part>_page_methods.def) is that file's rows in its place, as the compiler reads
// it; include reads the named file (a path under src/).
export function readRows(text, file = "page_methods.def", include = (path) => readFileSync(join(srcDir, path), "utf8")) {
  const rows = [];
  let started = false;
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    const where = `${file}:${i + 1}`;
    if (!started) {
      // The file's own header, up to the first blank line, is not the page's.
      if (line === "") started = true;
      return;
    }
    const joined = /^#include "(desktop\/[a-z_]+\/(?:[a-z_]+_)?page_methods\.def)"$/.exec(line);
    if (line === "") rows.push({ blank: true });
    else if (line.startsWith("//")) rows.push({ comment: line });
    else if (joined) rows.push(...readRows(include(joined[1]), joined[1], include));
    else if (line.startsWith("#")) throw new Error(`${where}: only a feature folder's page_methods.def or <part>_page_methods.def is included`);
    else {
      const call = parseCall(line, where);
      if (!["PAGE_METHOD", "PAGE_METHOD_SERVICE_FIRST"].includes(call.macro) || call.args.length < 2)
        throw new Error(`${where}: not a PAGE_METHOD row`);
      const [name, result, ...params] = call.args;
      if (!/^[A-Z][A-Za-z0-9]*$/.test(name)) throw new Error(`${where}: bad method name ${name}`);
      rows.push({
        name,
        result: resultType(parseCall(result, where), where),
        params: params.map((p) => {
          const c = parseCall(p, where);
          return { name: c.args[0], ...paramType(c, where) };
        }),
      });
    }
  });
  while (rows.length && rows[rows.length - 1].blank) rows.pop();
  return rows;
}

// One method as the module declares it; the back end's test renders the same line
// from the compiled table.
export function signature(m) {
  const params = m.params.map((p) => `${p.name}${p.optional ? "?" : ""}: ${p.type}`).join(", ");
  return `${m.name}(${params}): ${m.result};`;
}

function methodsModule(table, rows) {
  const body = rows.map((r) => (r.blank ? "" : r.comment ? `  ${r.comment}` : `  ${signature(r)}`));
  return [
    `// Generated by scripts/page-api.mjs from src/desktop/${table.def}, which the back`,
    "// end compiles too: edit the rows there, not this file.",
    "//",
    ...table.about,
    `import type * as T from "${table.types}";`,
    "",
    ...table.preamble,
    `export interface ${table.iface} {`,
    ...body,
    "}",
    "",
    `export type ${table.names} = keyof ${table.iface};`,
    "",
  ].join("\n");
}

function boundList(table, rows) {
  const names = rows.filter((r) => r.name).map((r) => r.name);
  const sorted = [...names].sort();
  for (let i = 1; i < sorted.length; i++)
    if (sorted[i] === sorted[i - 1]) throw new Error(`${table.def}: ${sorted[i]} is declared twice`);
  return JSON.stringify(sorted, null, 2) + "\n";
}

// The event kinds in order, each with the members it carries of its own.
export function readShapes(text) {
  const kinds = [];
  let started = false;
  text.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    const where = `event_shapes.def:${i + 1}`;
    if (!started) {
      if (line === "") started = true;
      return;
    }
    if (line === "" || line.startsWith("//")) return;
    const call = parseCall(line, where);
    if (call.macro !== "EVENT_KIND") throw new Error(`${where}: not an EVENT_KIND row`);
    const [kind = "", ...members] = call.args;
    if (!/^[a-z_]*$/.test(kind)) throw new Error(`${where}: bad kind ${kind}`);
    if (kinds.some((k) => k.kind === kind)) throw new Error(`${where}: ${kind} is declared twice`);
    kinds.push({ kind, members: members.map((m) => unquote(m, where)) });
  });
  return kinds;
}

function eventsModule(kinds) {
  const variant = ({ kind, members }) => {
    const own = members.length ? ` & Pick<WireEventMembers, ${members.map((m) => JSON.stringify(m)).join(" | ")}>` : "";
    return `  | (WireEventBase & { kind: ${JSON.stringify(kind)} }${own})`;
  };
  return [
    "// Generated by scripts/page-api.mjs from src/eventwire/event_shapes.def, which the back",
    "// end's encoder is held to: edit the rows there, not this file.",
    "//",
    '// One agent event as the page receives it on "agent:event", by its kind: the members',
    "// any event may carry and those of its kind. A switch over the kind that handles every",
    "// kind can end in a default that takes never.",
    'import type { WireEventBase, WireEventMembers } from "./wire";',
    "",
    "export type AgentEvent =",
    ...kinds.map(variant),
    "",
    'export type EventKind = AgentEvent["kind"];',
    "",
    "// The event of one kind.",
    "export type AgentEventOf<K extends EventKind> = Extract<AgentEvent, { kind: K }>;",
    "",
  ].join("\n");
}

function main() {
  const check = process.argv.includes("--check");
  const outputs = [];
  for (const table of tables) {
    const rows = readRows(readFileSync(join(desktopDir, table.def), "utf8"), table.def);
    outputs.push([join(apiDir, table.module), methodsModule(table, rows)]);
    outputs.push([join(apiDir, table.bound), boundList(table, rows)]);
  }
  outputs.push([eventsPath, eventsModule(readShapes(readFileSync(shapesPath, "utf8")))]);
  const stale = [];
  for (const [path, text] of outputs) {
    let old = null;
    try {
      old = readFileSync(path, "utf8");
    } catch {}
    if (old === text) continue;
    if (check) stale.push(path);
    else writeFileSync(path, text);
  }
  if (stale.length) {
    console.error(`not generated from the rows (run node scripts/page-api.mjs): ${stale.join(", ")}`);
    process.exit(1);
  }
}

try {
  main();
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
