// The workbench's fixed labels in the interface's language once it changes: the
// views built once (the composer's buttons, the status row's controls, the tab strip's
// field) say again what they said, in the new language. Only a text or label that is
// whole one catalogue entry's form is redrawn, never one inside what the user or the
// model wrote, so a message that happens to read "Send" stays as written.
import { CONTEXT_MARK, loadedForms, madeFrom, saysItself, t, tf } from "./settings/words";

// Where the user's, the model's and the back end's own words are shown, and what says
// itself again after a change of language (a notice's words and its close button,
// whose Chinese "关闭" two entries share, so that turning it back would guess).
const THEIRS = "[data-as-written], .notice-words, .notice-close, .msg-user, .msg-assistant, .markdown, .reasoning-body, .tool-output, pre, code, textarea, input, [contenteditable], .tab-title, .session-title, .tree-label, .preview-title, .card-subject, .card-reason, .workspace-name, .slash-label, .slash-hint, .slash-description, .tool-args, .commit-message, .commit-author, .change-prompt, .job-output, .memory-fact, .research-finding, .knowledge-library, #knowledge-library, #settings";
const ATTRIBUTES = ["title", "placeholder", "aria-label"];

// The tables below hold the forms of the languages whose words were fetched when they
// were made; a language fetched later makes them again. A view can only have been
// drawn in a language whose words were in.
let madeWith = -1;
function fresh(): void {
  if (madeWith === loadedForms().size) return;
  madeWith = loadedForms().size;
  forms = meanings = null;
}

// The fetched languages' forms, Simplified first, as [English key, Simplified, Traditional].
function* entries(): Generator<[string, string | undefined, string | undefined]> {
  const zh = loadedForms().get("zh");
  const tw = loadedForms().get("zh-TW");
  for (const key of new Set([...Object.keys(zh ?? {}), ...Object.keys(tw ?? {})])) yield [key, zh?.[key], tw?.[key]];
}

// Each form (English, Simplified, Traditional) → its English text; the forms that
// more than one entry has.
let forms: Map<string, string> | null = null;
let shared = new Set<string>();
function englishOf(text: string): string | undefined {
  fresh();
  if (!forms) {
    forms = new Map();
    shared = new Set();
    const add = (form: string, en: string) => {
      const had = forms!.get(form);
      if (had === undefined) forms!.set(form, en);
      else if (had !== en) shared.add(form);
    };
    for (const [en, zh, tw] of entries()) {
      // An entry of one meaning of a word is known by its English only where the
      // element names that meaning (`meaning` below); its Chinese forms are its own.
      if (!forms.has(en)) forms.set(en, en);
      if (zh !== undefined) add(zh, en);
      if (tw !== undefined) add(tw, en);
    }
  }
  // A form two entries share is the entry it was last said from, where that is known.
  const from = shared.has(text) ? madeFrom(text) : undefined;
  return from && !from.values ? from.key : forms.get(text);
}

// The English a node or attribute was first drawn from, so that a form two entries
// share in Chinese turns back to its own English.
const drawnFrom = new WeakMap<Node, Map<string, string>>();

// Each meaning and form (English, Simplified, Traditional) → the entry of that meaning.
let meanings: Map<string, string> | null = null;
function meaningOf(context: string, text: string): string | undefined {
  fresh();
  if (!meanings) {
    meanings = new Map();
    for (const [key, zh, tw] of entries()) {
      const mark = key.indexOf(CONTEXT_MARK);
      if (mark < 0) continue;
      const where = key.slice(0, mark + 1);
      for (const form of [key.slice(mark + 1), zh, tw]) if (form !== undefined) meanings.set(where + form, key);
    }
  }
  return meanings.get(context + CONTEXT_MARK + text);
}

// Marks an element whose text is shown as it was written (a name a file gives, a
// hook event's), so that no relabelling takes it for a text of the program's own.
export function asWritten<E extends Element>(el: E): E {
  el.setAttribute("data-as-written", "");
  return el;
}

// Marks an element's text as the entry of one meaning of its word (`tc()`), so that
// it is redrawn in that meaning whatever language it was first drawn in.
export function meaning<E extends Element>(el: E, context: string): E {
  el.setAttribute("data-words-context", context);
  return el;
}

function contextOf(owner: Node, slot: string): string | null {
  return slot === "" ? (owner.parentElement?.getAttribute("data-words-context") ?? null) : null;
}

function again(owner: Node, slot: string, text: string): string | null {
  const lead = text.match(/^\s*/)![0];
  const tail = text.match(/\s*$/)![0];
  const core = text.trim();
  if (!core) return null;
  let known = drawnFrom.get(owner);
  const context = contextOf(owner, slot);
  const own = context === null ? undefined : meaningOf(context, core);
  const en = known?.get(slot) ?? own ?? englishOf(core) ?? englishOf(text);
  if (en === undefined) {
    // Words made with values (a count, a name) or of one meaning: said again from what
    // they were made of, the values as they were.
    const again = sayAgain(core);
    return again === null ? null : lead + again + tail;
  }
  if (!known) drawnFrom.set(owner, (known = new Map()));
  known.set(slot, en);
  // An entry with its own spaces around it brings them; any other keeps the node's.
  return en.trim() !== en ? t(en) : lead + t(en) + tail;
}

// Words a tf() or tc() made, in the language of now, with the values they were made
// with: a catalogue text in the language of now, any other as it was (a name, a path,
// the back end's words).
function sayAgain(words: string): string | null {
  const from = madeFrom(words);
  if (!from) return null;
  if (!from.values) return t(from.key);
  const values: Record<string, string | number> = {};
  for (const [k, v] of Object.entries(from.values)) values[k] = typeof v === "object" ? t(v.entry) : v;
  return tf(from.key, values);
}

// Says a view's fixed texts again in the interface's language. The settings window
// relabels its page on its own (`relabelPage`); the workbench's pass leaves it.
export function relabel(root: Element): void {
  relabelWithin(root, THEIRS, "#settings, #knowledge-library");
}

// The settings page on show when the language changes: it is drawn anew only when
// shown again, so its labels, buttons, headings and options are said again where they
// stand, and what the person typed, chose, scrolled to or opened stays as it is. A
// line that says itself (sayInto) is left to do so.
const THEIRS_ON_A_PAGE = THEIRS.replace(", #settings", "");

export function relabelPage(page: Element): void {
  relabelWithin(page, THEIRS_ON_A_PAGE, "#knowledge-library");
}

function relabelWithin(root: Element, theirs: string, noAttributes: string): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest(theirs) || saysItself(el)) continue;
    const next = again(n, "", n.textContent ?? "");
    if (next !== null && next !== n.textContent) n.textContent = next;
  }
  for (const el of root.querySelectorAll(ATTRIBUTES.map((a) => `[${a}]`).join(", "))) {
    if (el.closest(theirs) && !(el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) continue;
    if (el.closest(noAttributes)) continue;
    for (const a of ATTRIBUTES) {
      const v = el.getAttribute(a);
      if (v === null) continue;
      const next = again(el, a, v);
      if (next !== null && next !== v) el.setAttribute(a, next);
    }
  }
}

// The words the style sheet draws itself (a queued message's mark, the line shown while
// the workbench starts), as custom properties the sheet reads, in the interface's
// language; the sheet's own English stands until the language is known.
const STYLE_WORDS: [string, string][] = [
  ["--words-queued", "Queued · "],
  ["--words-starting", "Starting Kestrune…"],
];

export function styleWords(): void {
  for (const [name, text] of STYLE_WORDS) document.documentElement.style.setProperty(name, JSON.stringify(t(text)));
}
