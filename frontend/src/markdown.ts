// Markdown of the model and the agent, rendered for a page that holds the bound API:
// raw HTML in the text is shown as text, links lead only to web and mail addresses,
// images come only from data URLs and the window's media route, and the result
// passes a sanitiser that keeps a fixed set of plain elements. The output is a DOM
// fragment, never an HTML string, so nothing re-parses it.
import { Lexer, Marked, Tokenizer, type Tokens } from "marked";
import DOMPurify from "dompurify";

import { safeImageSrc, safeLinkHref } from "./markdown_safe";

export { MEDIA_PREFIX, safeImageSrc, safeLinkHref } from "./markdown_safe";

function escapeHTML(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A block rule tried only at the start of the text it is given. Each block rule is
// anchored there already, but WebKit's engine runs a pattern it cannot compile (one
// with a counted group) at every position of the text before it gives up, so each
// block of a long answer cost the length of all the text after it, and lexing the
// whole answer grew with its square: seconds for an answer of fifty thousand tokens.
// A sticky copy is tried only at its last index, kept at the start, which for a
// pattern anchored as a whole is the same match.
class AtStart extends RegExp {
  // What the built-in methods that make a regular expression of their own (split,
  // matchAll) make: a plain one, which keeps its last index as they expect.
  static get [Symbol.species](): RegExpConstructor {
    return RegExp;
  }
  override exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// Whether a pattern is anchored at the start as a whole: it begins with "^" and has
// no alternative outside a group, which the anchor would not hold.
function anchoredAtStart(source: string): boolean {
  if (!source.startsWith("^")) return false;
  let depth = 0;
  let inClass = false;
  for (let i = 1; i < source.length; i++) {
    const c = source[i];
    if (c === "\\") i++;
    else if (inClass) inClass = c !== "]";
    else if (c === "[") inClass = true;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === "|" && depth === 0) return false;
  }
  return true;
}

// The lexer's tokenizer, given the block rules held to the start in place of the
// library's own: the lexer hands its tokenizer the rules each time it is made.
function tokenizerAtStart(): Tokenizer {
  const tokenizer = new Tokenizer();
  let held: Tokenizer["rules"];
  let from: unknown = null;
  let block: Record<string, unknown> = {};
  Object.defineProperty(tokenizer, "rules", {
    configurable: true,
    get: () => held,
    set: (rules: Tokenizer["rules"]) => {
      if (rules.block !== from) {
        from = rules.block;
        block = Object.fromEntries(
          Object.entries(rules.block).map(([name, rule]) => [
            name,
            rule instanceof RegExp && !/[gmy]/.test(rule.flags) && anchoredAtStart(rule.source)
              ? new AtStart(rule.source, rule.flags + "y")
              : rule,
          ]),
        );
      }
      held = { ...rules, block: block as Tokenizer["rules"]["block"] };
    },
  });
  // A setext heading's rule reads its whole paragraph with a lookahead at each of its
  // characters, which in WebKit's engine cost most of the lexing of a long answer; it
  // only matches where an underline line comes before the paragraph's first blank line,
  // which a plain scan of the lines finds first.
  tokenizer.lheading = function (src: string) {
    return mayUnderline(src) ? Tokenizer.prototype.lheading.call(this, src) : undefined;
  };
  return tokenizer;
}

// Whether a line after the first, before a blank one, may underline a setext heading:
// the heading's rule cannot cross a line of only white space that a line end follows.
function mayUnderline(src: string): boolean {
  for (let at = src.indexOf("\n"); at >= 0; ) {
    const next = src.indexOf("\n", at + 1);
    const line = next < 0 ? src.slice(at + 1) : src.slice(at + 1, next);
    if (UNDERLINE.test(line)) return true;
    if (next >= 0 && BLANK.test(line)) return false;
    at = next;
  }
  return false;
}

const UNDERLINE = /^ {0,3}(?:=+|-+) *$/;
const BLANK = /^\s*$/;

const marked = new Marked({ gfm: true, breaks: true, async: false });
marked.setOptions({ tokenizer: tokenizerAtStart() });
marked.use({
  renderer: {
    // Raw HTML, block or inline, is text.
    html(token: Tokens.HTML | Tokens.Tag): string {
      return escapeHTML(token.text);
    },
    link(token: Tokens.Link): string | false {
      if (safeLinkHref(token.href) === null) return this.parser.parseInline(token.tokens);
      return false;
    },
    image(token: Tokens.Image): string | false {
      if (safeImageSrc(token.href) === null) return escapeHTML(token.text ? `[${token.text}]` : "[image]");
      return false;
    },
  },
});

const ALLOWED_TAGS = [
  "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "del", "code", "pre",
  "blockquote", "ul", "ol", "li", "a", "img", "table", "thead", "tbody", "tr", "th", "td", "input",
];
const ALLOWED_ATTR = ["href", "src", "alt", "title", "align", "start", "type", "checked", "disabled"];

// The sanitiser, with the element that holds each text of a batch (see renderMarkdownMany)
// allowed besides the plain set, or not.
function sanitiser(extraTags: string[]) {
  const purify = DOMPurify(window);
  // Set once: the sanitiser otherwise reads and copies its configuration on every call,
  // which a long conversation pays for each answer it renders.
  purify.setConfig({
    ALLOWED_TAGS: [...ALLOWED_TAGS, ...extraTags],
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/|\/)/i,
    RETURN_DOM_FRAGMENT: true,
  });
  purify.addHook("afterSanitizeAttributes", judgeAddresses);
  return purify;
}

// Each address is judged by the rules above after the sanitiser's own pass, and the
// element keeps the very address that was judged.
function judgeAddresses(node: Element): void {
  if (node.tagName === "A") {
    const href = safeLinkHref(node.getAttribute("href") ?? "");
    if (href === null) node.removeAttribute("href");
    else {
      node.setAttribute("href", href);
      node.setAttribute("rel", "noopener noreferrer");
    }
  } else if (node.tagName === "IMG") {
    const src = safeImageSrc(node.getAttribute("src") ?? "");
    if (src === null) node.remove();
    else node.setAttribute("src", src);
  } else if (node.tagName === "INPUT") {
    if (node.getAttribute("type") !== "checkbox") node.remove();
    else node.setAttribute("disabled", "");
  }
}

const purify = sanitiser([]);
// The element that holds each text of a batch: one the renderer never writes (raw HTML
// is text), so each one the sanitiser hands back is one of the batch's own.
const BATCH_TAG = "section";
const purifyBatch = sanitiser([BATCH_TAG]);

export function renderMarkdown(text: string): DocumentFragment {
  const html = marked.parse(text) as string;
  return purify.sanitize(html) as unknown as DocumentFragment;
}

// Renders several texts, each as renderMarkdown does, in one pass of the sanitiser:
// its pass parses what it is given into a document of its own, which costs as much as
// the rest of its work for an answer of a few lines, so the answers that come into
// view together are parsed together. Where the texts do not come back each in its own
// holder, as the renderer's markup always does, each is rendered alone.
export function renderMarkdownMany(texts: string[]): DocumentFragment[] {
  if (texts.length < 2) return texts.map(renderMarkdown);
  const html = texts.map((t) => `<${BATCH_TAG}>${marked.parse(t) as string}</${BATCH_TAG}>`).join("");
  const all = purifyBatch.sanitize(html) as unknown as DocumentFragment;
  const holders = [...all.childNodes];
  const whole =
    holders.length === texts.length &&
    holders.every((n) => n instanceof Element && n.localName === BATCH_TAG) &&
    all.querySelectorAll(BATCH_TAG).length === texts.length;
  if (!whole) return texts.map(renderMarkdown);
  return holders.map((holder) => {
    const out = document.createDocumentFragment();
    out.append(...holder.childNodes);
    return out;
  });
}

// The top-level blocks of a Markdown text as the renderer splits them, each block's
// own text, in order and together exactly the text; null where they would not tile it
// (a link definition the lexer folds into another block), so a caller renders the
// text whole. A block followed by another one is complete: more text cannot change it.
export function markdownBlocks(text: string): string[] | null {
  const tokens = new Lexer(marked.defaults).blockTokens(text, []);
  const blocks: string[] = [];
  let at = 0;
  for (const t of tokens) {
    if (!text.startsWith(t.raw, at)) return null;
    blocks.push(t.raw);
    at += t.raw.length;
  }
  return at === text.length ? blocks : null;
}

// The code the renderer shows for a text that is exactly one fenced code block, or
// null for any other text.
export function fencedCodeText(text: string): string | null {
  const tokens = new Lexer(marked.defaults).blockTokens(text, []);
  const t = tokens[0];
  if (tokens.length !== 1 || t.type !== "code" || t.raw !== text || !FENCE.test(text)) return null;
  return (t as Tokens.Code).text.replace(/\n$/, "") + "\n";
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Whether the text may define a link reference: such a definition names the target
// of links anywhere in the text, before it too, so such a text is only right rendered
// whole. Any "]:" counts, which errs on the side of the whole text.
export function mayDefineLinks(text: string): boolean {
  return text.includes("]:");
}
