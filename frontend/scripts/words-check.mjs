// Checks the page's word catalogues before the page is built: every entry has its
// English, Simplified and Traditional Chinese forms, the forms name the same
// {placeholders}, no English form holds Chinese, no Chinese form calls one of the
// program's key terms by another word than the rest or is left in English (terms.mjs,
// the back end's texts too), and every literal text the page's
// code hands to t(), tf(), tc() or reportFailure(), or the knowledge pages' kt(), ktf(),
// counted(), followingText(), followingAttribute() and section(), or to a helper of the
// page's that hands it on to one of them, has an entry, so no text of the page's own
// is left untranslated; and that no literal text is written straight into the window
// past those (written-texts.mjs). It fails, listing each fault, when any
// is found. Each Chinese form is in its own script, a Traditional form in Taiwan's
// (han-scripts.mjs), in these catalogues and the back end's; and each other Chinese
// text of the page's code, stylesheet and page is in one script.
//
//   node scripts/words-check.mjs
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import ts from "typescript";
import { sources, src, withCatalogues } from "./catalogues.mjs";
import { formFaults, hanLiterals, mixedFaults } from "./han-scripts.mjs";
import { backEndRows, termFaults } from "./terms.mjs";
import { calleeKey, writtenTexts } from "./written-texts.mjs";

const frontend = join(src, "..");

// The catalogue modules, transpiled as they are and loaded: the check reads the very
// tables the page's build makes its tables of one language from.
await withCatalogues(async (load) => {
  const { CATALOGUE } = await load("ui/settings/words_catalogue.mjs");
  const { STORED_ENTRIES } = await load("ui/stored_words.mjs");
  const { KNOWLEDGE_WORDS } = await load("ui/knowledge/words.mjs");

  const faults = [];
  const han = /\p{Script=Han}/u;
  const holes = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");
  // The form counted() picks for one says "1" in English and may say {n} in Chinese,
  // which counted() fills with the same 1.
  const sameHoles = (form, en) =>
    holes(form) === holes(en) || (/(^|\D)1(\D|$)/.test(en) && !holes(en).split(",").includes("n") && holes(form) === holes(`${en}{n}`));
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
      else if (!sameHoles(form, en)) faults.push(`${where}: the ${name} form of ${JSON.stringify(en)} names other values: ${JSON.stringify(form)}`);
    });
  };
  for (const [en, forms] of Object.entries(CATALOGUE)) checkRow("page catalogue", en, forms);
  for (const [en, forms] of Object.entries(KNOWLEDGE_WORDS)) checkRow("knowledge catalogue", en, forms);
  for (const [stored, [en, zh, tw]] of STORED_ENTRIES) checkRow(`stored word ${JSON.stringify(stored)}`, en, [zh, tw]);
  // One word for each of the program's key terms in each script, and each form in its
  // own script, on the page and in the back end's texts the page and the window show
  // beside it. An entry short of its forms is a fault told above; it has no words to
  // read here. A key with a meaning is the meaning, U+0004, then the text.
  const rows = [
    ...Object.entries(CATALOGUE).map(([en, forms]) => [`page catalogue ${JSON.stringify(en)}`, en.split("\u0004").pop(), forms?.[0], forms?.[1]]),
    ...Object.entries(KNOWLEDGE_WORDS).map(([en, forms]) => [`knowledge catalogue ${JSON.stringify(en)}`, en, forms?.[0], forms?.[1]]),
    ...STORED_ENTRIES.map(([stored, forms]) => [`stored word ${JSON.stringify(stored)}`, forms?.[0], forms?.[1], forms?.[2]]),
    ...backEndRows(join(frontend, "..", "src", "i18n")),
  ];
  const chinese = rows.map(([where, , zh, tw]) => [where, zh, tw]);
  faults.push(...termFaults(rows), ...formFaults(chinese));
  // The Chinese texts of the page's own that are no catalogue's form: a language's own
  // name, a marker the program stores, a stylesheet's content.
  const forms = new Set(chinese.flatMap(([, zh, tw]) => [zh, tw]));
  const styles = readdirSync(src, { recursive: true }).filter((f) => /\.(css|html)$/.test(f)).map((f) => join(src, f));
  for (const file of [...sources(src), ...styles, join(frontend, "index.html")])
    for (const [line, text] of hanLiterals(file))
      if (!forms.has(text)) faults.push(...mixedFaults(`${relative(frontend, file)}:${line}`, text));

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
  // reportFailure(what, err) says what failed through t().
  const call = /\b(?:t[f]?|reportFailure)\(\s*("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\$]|\\.)*`)/g;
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
  // The knowledge pages' texts: kt(text), ktf(template, values), counted(n, one, other),
  // followingText(text), followingAttribute(el, name, text), and section(title, class,
  // rows, empty), which says its title and empty line through kt(); under whatever name
  // a file imports them. Found in each file's syntax tree, so that an argument holding
  // commas or brackets does not hide the texts after it. kt() reads the knowledge table,
  // then the page's.
  const knowledgeArgs = { kt: [0], ktf: [0], counted: [1, 2], followingText: [0], followingAttribute: [2], section: [0, 3] };
  const known = (text) => Object.prototype.hasOwnProperty.call(KNOWLEDGE_WORDS, text) || Object.prototype.hasOwnProperty.call(CATALOGUE, text);
  for (const file of sources(src)) {
    const text = readFileSync(file, "utf8");
    if (!/\b(kt|ktf|counted|following\w*|section)\b/.test(text)) continue;
    const tree = ts.createSourceFile(file, text, ts.ScriptTarget.ES2022, true);
    // The names this file calls them by. Other pages have a section() of their own,
    // whose first argument is no text: only the library's is read.
    const names = new Map(["kt", "ktf", "counted", "followingText", "followingAttribute"].map((n) => [n, n]));
    for (const statement of tree.statements) {
      if (!ts.isImportDeclaration(statement) || !statement.importClause?.namedBindings || !ts.isNamedImports(statement.importClause.namedBindings)) continue;
      const from = statement.moduleSpecifier.text;
      for (const spec of statement.importClause.namedBindings.elements) {
        const original = (spec.propertyName ?? spec.name).text;
        if (original === "section" && from.endsWith("/library_records")) names.set(spec.name.text, "section");
        else if (original !== "section" && Object.hasOwn(knowledgeArgs, original) && /(^\.|knowledge)\/words$/.test(from)) names.set(spec.name.text, original);
      }
    }
    const visit = (node) => {
      const callee = ts.isCallExpression(node) && ts.isIdentifier(node.expression) ? names.get(node.expression.text) : undefined;
      if (callee) {
        for (const i of knowledgeArgs[callee]) {
          const arg = node.arguments[i];
          if (!arg || !(ts.isStringLiteral(arg) || ts.isNoSubstitutionTemplateLiteral(arg))) continue;
          calls++;
          if (!known(arg.text)) {
            const line = tree.getLineAndCharacterOfPosition(arg.getStart(tree)).line + 1;
            faults.push(`${relative(frontend, file)}:${line}: no entry for ${JSON.stringify(arg.text)} given to ${callee}()`);
          }
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(tree);
  }
  // Helpers that hand one of their parameters on to t(), tf() or reportFailure() (the
  // page's table), or to the knowledge pages' texts above (either table), directly or
  // through another such helper: a literal given to the helper in that place needs the
  // same entry. A helper is a named function, a function held by a const, a class's
  // method (called on this) or its constructor (called with new); an exported one
  // counts wherever it is imported. The functions that are those texts themselves
  // are left out: they are read above.
  const own = new Set(["t", "tf", "tc", "reportFailure", ...Object.keys(knowledgeArgs)]);
  const parsed = sources(src).map((file) => {
    const text = readFileSync(file, "utf8");
    return { file, tree: ts.createSourceFile(file, text, ts.ScriptTarget.ES2022, true), helpers: new Map(), imports: new Map(), knowledgeNames: new Map() };
  });
  const byFile = new Map(parsed.map((p) => [p.file.replace(/\.ts$/, ""), p]));
  const exported = (node) => (ts.getCombinedModifierFlags(node) & ts.ModifierFlags.Export) !== 0;
  for (const p of parsed) {
    for (const statement of p.tree.statements) {
      if (!ts.isImportDeclaration(statement) || !statement.importClause?.namedBindings || !ts.isNamedImports(statement.importClause.namedBindings)) continue;
      const from = statement.moduleSpecifier.text;
      for (const spec of statement.importClause.namedBindings.elements) {
        const original = (spec.propertyName ?? spec.name).text;
        if (from.startsWith(".")) p.imports.set(spec.name.text, { module: join(dirname(p.file), from), name: original });
        if (original === "section" && from.endsWith("/library_records")) p.knowledgeNames.set(spec.name.text, "section");
        else if (original !== "section" && Object.hasOwn(knowledgeArgs, original) && /(^\.|knowledge)\/words$/.test(from)) p.knowledgeNames.set(spec.name.text, original);
      }
    }
  }
  // What a call hands on to a table: its arguments' places, each with the table.
  const forwarded = (p, key) => {
    if (key === "t" || key === "tf" || key === "reportFailure") return new Map([[0, "page"]]);
    const knowledge = p.knowledgeNames.get(key) ?? (["kt", "ktf", "counted", "followingText", "followingAttribute"].includes(key) ? key : undefined);
    if (knowledge) return new Map(knowledgeArgs[knowledge].map((i) => [i, "knowledge"]));
    if (p.helpers.has(key)) return p.helpers.get(key);
    const imported = p.imports.get(key);
    const from = imported && byFile.get(imported.module);
    return from?.helpers.get(imported.name);
  };
  const functionLike = (n) => ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) || ts.isConstructorDeclaration(n);
  const declares = (fn, name) => fn.parameters.some((q) => ts.isIdentifier(q.name) && q.name.text === name);
  // The table a parameter's value reaches inside body, if it reaches one.
  const reaches = (p, body, name) => {
    let table;
    const visit = (node) => {
      if (table) return;
      if (node !== body && functionLike(node) && declares(node, name)) return;
      const key = calleeKey(node);
      const places = key && forwarded(p, key);
      if (places)
        for (const [i, which] of places) {
          const arg = node.arguments?.[i];
          if (arg && ts.isIdentifier(arg) && arg.text === name) table = which;
        }
      ts.forEachChild(node, visit);
    };
    visit(body);
    return table;
  };
  // Each named function of a file with the key it is called by.
  const named = (p) => {
    const out = [];
    const visit = (node) => {
      if (ts.isFunctionDeclaration(node) && node.name && node.body) out.push([node.name.text, node]);
      else if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.initializer && (ts.isArrowFunction(node.initializer) || ts.isFunctionExpression(node.initializer)))
        out.push([node.name.text, node.initializer]);
      else if ((ts.isMethodDeclaration(node) || ts.isPropertyDeclaration(node)) && ts.isIdentifier(node.name) && ts.isClassLike(node.parent)) {
        const fn = ts.isMethodDeclaration(node) ? node : node.initializer && (ts.isArrowFunction(node.initializer) || ts.isFunctionExpression(node.initializer)) ? node.initializer : undefined;
        if (fn?.body) out.push([`this.${node.name.text}`, fn]);
      } else if (ts.isConstructorDeclaration(node) && node.body && ts.isClassDeclaration(node.parent) && node.parent.name) out.push([`new ${node.parent.name.text}`, node]);
      ts.forEachChild(node, visit);
    };
    visit(p.tree);
    return out.filter(([key]) => !own.has(key));
  };
  const namedOf = new Map(parsed.map((p) => [p, named(p)]));
  for (let changed = true; changed; ) {
    changed = false;
    for (const p of parsed)
      for (const [key, fn] of namedOf.get(p)) {
        fn.parameters.forEach((q, i) => {
          if (!ts.isIdentifier(q.name) || p.helpers.get(key)?.has(i)) return;
          const table = reaches(p, fn.body ?? fn, q.name.text);
          if (!table) return;
          if (!p.helpers.has(key)) p.helpers.set(key, new Map());
          p.helpers.get(key).set(i, table);
          changed = true;
        });
      }
  }
  for (const p of parsed) {
    const visit = (node) => {
      const key = calleeKey(node);
      const places = key && !own.has(key) && forwarded(p, key);
      if (places)
        for (const [i, table] of places) {
          const arg = node.arguments?.[i];
          // An empty text is the helper's "no words here".
          if (!arg || !(ts.isStringLiteral(arg) || ts.isNoSubstitutionTemplateLiteral(arg)) || !arg.text) continue;
          calls++;
          const has = table === "page" ? Object.prototype.hasOwnProperty.call(CATALOGUE, arg.text) : known(arg.text);
          if (!has) {
            const line = p.tree.getLineAndCharacterOfPosition(arg.getStart(p.tree)).line + 1;
            faults.push(`${relative(frontend, p.file)}:${line}: no entry for ${JSON.stringify(arg.text)} given to ${key.replace(/^new /, "new ")}(), which says it`);
          }
        }
      ts.forEachChild(node, visit);
    };
    visit(p.tree);
  }
  // The page's literal texts written into the window without a catalogue.
  const files = parsed.map((p) => ({ file: p.file, tree: p.tree, imports: p.imports }));
  for (const [file, line, text, where] of writtenTexts(files, byFile))
    faults.push(`${relative(frontend, file)}:${line}: ${JSON.stringify(text)} is written as ${where}, past the catalogues: say it with t(), tf() or tc() (kt() or ktf() on the knowledge pages)`);
  if (process.env.KESTRUNE_WORDS_VERBOSE) console.log(`${Object.keys(CATALOGUE).length} entries, ${STORED_ENTRIES.length} stored words, ${calls} texts given to t()`);
  if (faults.length) {
    console.error(`The page's word catalogues have ${faults.length} faults:\n  ${faults.join("\n  ")}`);
    process.exitCode = 1;
  }
});
