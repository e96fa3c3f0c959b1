// The page's texts written straight into the window without its catalogue: a literal
// holding a Latin word (or a template whose literal parts hold one) given as a child
// of h(), as the title, aria-label, placeholder or alt h() sets, as the face, title or
// label of button() and menu(), to an element's append(), prepend(), replaceChildren(),
// before(), after() or replaceWith(), to createTextNode(), set as an element's
// textContent, innerText, title, placeholder, ariaLabel or alt, or through
// setAttribute() of those; or given in such a place to a helper of the page's that
// writes it there, directly or through another such helper. Such a text reads in
// English whatever the interface's language, and nothing says it again when the
// language changes. A few notations are written as the person types them. What a
// helper is given may also be a value it shows as it is (a stored code its list does
// not name): there a lone lower-case word or a name in capitals ("auto", "URL") is
// taken for one, and a text is what holds a capitalised word or more than one word.
import ts from "typescript";

// What the person types as it is typed: the start of an address, a permission rule.
const NOTATIONS = new Set(["https://…", "Bash(git status)"]);
const ATTRIBUTES = new Set(["title", "aria-label", "placeholder", "alt"]);
const PROPERTIES = new Set(["textContent", "innerText", "title", "placeholder", "ariaLabel", "alt"]);
const INSERTS = new Set(["append", "prepend", "replaceChildren", "before", "after", "replaceWith"]);
// The program's data shown as code is written as it is.
const CODE_TAGS = new Set(["code", "pre", "kbd"]);

const latin = (text) => /[A-Za-z]{2,}/.test(text) && !NOTATIONS.has(text);
const worded = (text) => latin(text) && (/[A-Za-z]\s+[A-Za-z]/.test(text) || /[A-Z][a-z]/.test(text));

// The literal texts an expression may give: both sides of a choice or a fallback, the
// parts of a sum, the literal parts of a template.
// A saying handed to the page's say() is said as it is when it is words already made;
// sayers are the names this file calls that say() by.
function literals(node, sayers, out = []) {
  if (!node) return out;
  if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node) || ts.isNonNullExpression(node)) return literals(node.expression, sayers, out);
  if (ts.isConditionalExpression(node)) return literals(node.whenFalse, sayers, literals(node.whenTrue, sayers, out));
  if (ts.isBinaryExpression(node) && [ts.SyntaxKind.BarBarToken, ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.PlusToken].includes(node.operatorToken.kind))
    return literals(node.right, sayers, literals(node.left, sayers, out));
  if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && sayers.has(node.expression.text)) return literals(node.arguments[0], sayers, out);
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) out.push([node, node.text]);
  else if (ts.isTemplateExpression(node)) out.push([node, [node.head.text, ...node.templateSpans.map((s) => s.literal.text)].join("{}")]);
  return out;
}

// The names an expression may give as it is: a parameter handed on bare, or through a
// choice or a fallback.
function names(node, sayers, out = []) {
  if (!node) return out;
  if (ts.isParenthesizedExpression(node) || ts.isAsExpression(node) || ts.isNonNullExpression(node)) return names(node.expression, sayers, out);
  if (ts.isConditionalExpression(node)) return names(node.whenFalse, sayers, names(node.whenTrue, sayers, out));
  if (ts.isBinaryExpression(node) && [ts.SyntaxKind.BarBarToken, ts.SyntaxKind.QuestionQuestionToken].includes(node.operatorToken.kind))
    return names(node.right, sayers, names(node.left, sayers, out));
  if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && sayers.has(node.expression.text)) return names(node.arguments[0], sayers, out);
  if (ts.isIdentifier(node)) out.push(node.text);
  return out;
}

const propertyName = (p) => (p.name && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name)) ? p.name.text : undefined);
// The name a call or a construction is known by among the page's helpers: a function,
// one of this class's methods, a class.
export const calleeKey = (node) => {
  if (ts.isCallExpression(node)) {
    if (ts.isIdentifier(node.expression)) return node.expression.text;
    if (ts.isPropertyAccessExpression(node.expression) && node.expression.expression.kind === ts.SyntaxKind.ThisKeyword) return `this.${node.expression.name.text}`;
  }
  if (ts.isNewExpression(node) && ts.isIdentifier(node.expression)) return `new ${node.expression.text}`;
  return undefined;
};

// The expressions a node writes into the window, each with what it is written as.
// helperPlaces(key) gives the argument places a helper of the page's writes.
function writes(node, helperPlaces) {
  const out = [];
  if (ts.isCallExpression(node)) {
    const args = node.arguments;
    const callee = node.expression;
    const key = calleeKey(node);
    const props = (obj, what, keys) => {
      if (!obj || !ts.isObjectLiteralExpression(obj)) return;
      for (const p of obj.properties) {
        if (!ts.isPropertyAssignment(p)) continue;
        const name = propertyName(p);
        if (name === "attrs" && what === "h()") props(p.initializer, "h() attrs", ATTRIBUTES);
        else if (keys.has(name)) out.push([p.initializer, `the ${name} ${what} sets`]);
      }
    };
    if (key === "h") {
      const tag = args[0] && ts.isStringLiteral(args[0]) ? args[0].text : "";
      props(args[1], "h()", new Set(["title"]));
      if (!CODE_TAGS.has(tag)) for (const a of args.slice(2)) out.push([a, "a child of h()"]);
    } else if (key === "button" || key === "menu") {
      out.push([args[0], `the face of ${key}()`]);
      props(args[2], `${key}()`, new Set(["title", "label"]));
    } else if (ts.isPropertyAccessExpression(callee) && INSERTS.has(callee.name.text)) {
      for (const a of args) out.push([a, `what ${callee.name.text}() inserts`]);
    } else if (ts.isPropertyAccessExpression(callee) && callee.name.text === "createTextNode") {
      out.push([args[0], "a text node"]);
    } else if (ts.isPropertyAccessExpression(callee) && callee.name.text === "setAttribute" && args[0] && ts.isStringLiteral(args[0]) && ATTRIBUTES.has(args[0].text)) {
      out.push([args[1], `the ${args[0].text} set`]);
    }
  }
  // button() and menu() are read above, their props too, which no parameter names bare.
  const own = ts.isCallExpression(node) && ["button", "menu"].includes(calleeKey(node));
  if ((ts.isCallExpression(node) || ts.isNewExpression(node)) && !own) {
    const places = helperPlaces(node);
    if (places) for (const [i, what] of places) out.push([node.arguments?.[i], what, worded]);
  }
  if (ts.isBinaryExpression(node) && node.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isPropertyAccessExpression(node.left) && PROPERTIES.has(node.left.name.text))
    out.push([node.right, `the ${node.left.name.text} set`]);
  return out.filter(([expr]) => expr).map(([expr, what, text = latin]) => [expr, what, text]);
}

const functionLike = (n) => ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n) || ts.isMethodDeclaration(n) || ts.isConstructorDeclaration(n);

// Each named function of a file with the key it is called by.
function named(tree) {
  const out = [];
  const visit = (node) => {
    if (ts.isFunctionDeclaration(node) && node.name && node.body) out.push([node.name.text, node]);
    else if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.initializer && (ts.isArrowFunction(node.initializer) || ts.isFunctionExpression(node.initializer)))
      out.push([node.name.text, node.initializer]);
    else if (ts.isMethodDeclaration(node) && ts.isIdentifier(node.name) && ts.isClassLike(node.parent) && node.body) out.push([`this.${node.name.text}`, node]);
    else if (ts.isConstructorDeclaration(node) && node.body && ts.isClassDeclaration(node.parent) && node.parent.name) out.push([`new ${node.parent.name.text}`, node]);
    ts.forEachChild(node, visit);
  };
  visit(tree);
  return out;
}

// files: [{ file, tree, imports: Map(local name → { module, name }) }], byModule: each
// file's record (its file named) by its path without ".ts". Gives [file, line, text,
// where it is written].
export function writtenTexts(files, byModule) {
  const helpers = new Map(files.map((f) => [f.file, new Map()]));
  const placesOf = (f) => (node) => {
    const key = calleeKey(node);
    if (!key) return undefined;
    const own = helpers.get(f.file).get(key);
    if (own) return own;
    const imported = f.imports.get(key);
    const from = imported && byModule.get(imported.module);
    return from && helpers.get(from.file)?.get(imported.name);
  };
  const namedOf = new Map(files.map((f) => [f, named(f.tree)]));
  const sayersOf = new Map(
    files.map((f) => [
      f,
      new Set([
        ...(/ui\/settings\/words\.ts$/.test(f.file) ? ["say"] : []),
        ...[...f.imports].filter(([, { module, name }]) => name === "say" && /ui\/settings\/words$/.test(module)).map(([local]) => local),
      ]),
    ]),
  );
  for (let changed = true; changed; ) {
    changed = false;
    for (const f of files)
      for (const [key, fn] of namedOf.get(f)) {
        const params = fn.parameters.map((q) => (ts.isIdentifier(q.name) ? q.name.text : undefined));
        const visit = (node) => {
          if (node !== fn && functionLike(node) && node.parameters.some((q) => ts.isIdentifier(q.name) && params.includes(q.name.text))) return;
          for (const [expr, what] of writes(node, placesOf(f)))
            for (const name of names(expr, sayersOf.get(f))) {
              const i = params.indexOf(name);
              if (i < 0 || helpers.get(f.file).get(key)?.has(i)) continue;
              if (!helpers.get(f.file).has(key)) helpers.get(f.file).set(key, new Map());
              helpers.get(f.file).get(key).set(i, `${what}, through ${key.replace(/^this\./, "")}()`);
              changed = true;
            }
          ts.forEachChild(node, visit);
        };
        visit(fn.body ?? fn);
      }
  }
  const found = [];
  for (const f of files) {
    const visit = (node) => {
      for (const [expr, what, isText] of writes(node, placesOf(f)))
        for (const [lit, text] of literals(expr, sayersOf.get(f)))
          if (isText(text)) found.push([f.file, f.tree.getLineAndCharacterOfPosition(lit.getStart(f.tree)).line + 1, text, what]);
      ts.forEachChild(node, visit);
    };
    visit(f.tree);
  }
  return found;
}
