// Which texts in the window the page said from its catalogue, so that a change of
// language says again those and nothing else. Words alone cannot tell: a scheduled
// prompt titled "Delete", a bot named "Save" or a model called "Auto" reads exactly
// like the page's own button, and only the moment the words were put in the page knows
// where they came from. A catalogue text said (t, tf, tc, kt) waits here, with how to
// say it again, until the page writes it: the text node or attribute that takes those
// very words in the same task is marked with it. What the page writes otherwise (the
// back end's answers, what the user or the model wrote) is never marked, whatever it
// reads like. So a view that writes a text only after a call's answer (after an await,
// in a promise's callback, in a later drawing from its kept state) keeps how to say it
// (a function) and says it there, not the words said before.
//
// The page writes its texts through a handful of DOM calls (h() appends, a line's
// textContent, an element's title or placeholder); they are watched here, once, so
// that no view has to say which of its texts are its own.

import { type Again, takenToWrite, unwrittenWaits } from "./settings/words";

// The saying written into a place: the words said whole, or said with spaces around
// them (a label before its control), which are kept as they were written.
function taken(value: unknown, slot: string): Again | undefined {
  const whole = takenToWrite(value, slot);
  if (whole || typeof value !== "string") return whole;
  const core = value.trim();
  if (!core || core === value) return undefined;
  const again = takenToWrite(core, slot);
  if (!again) return undefined;
  const lead = value.slice(0, value.indexOf(core));
  const tail = value.slice(lead.length + core.length);
  return () => lead + again() + tail;
}

interface Mark {
  words: string;
  again: Again;
}
const textMarks = new WeakMap<Text, Mark>();
const attributeMarks = new WeakMap<Element, Map<string, Mark>>();

// The attributes a person reads (or hears) that the page fills with its words.
export const WORDS_ATTRIBUTES = ["title", "placeholder", "aria-label"] as const;

// How a text node is said again, if it still holds the words the page wrote into it.
export function textSaying(node: Text): Again | undefined {
  const m = textMarks.get(node);
  return m && m.words === node.data ? m.again : undefined;
}

export function attributeSaying(el: Element, name: string): Again | undefined {
  const m = attributeMarks.get(el)?.get(name);
  return m && m.words === el.getAttribute(name) ? m.again : undefined;
}

export function markText(node: Text, again: Again): void {
  textMarks.set(node, { words: node.data, again });
}

export function markAttribute(el: Element, name: string, again: Again | undefined): void {
  let marks = attributeMarks.get(el);
  if (!again) return void marks?.delete(name);
  if (!marks) attributeMarks.set(el, (marks = new Map()));
  marks.set(name, { words: el.getAttribute(name) ?? "", again });
}

// The watched DOM calls. Each passes through untouched while nothing waits to be
// written, which is nearly always: a long answer streams through them every frame, so
// that way makes nothing (no array of its arguments, no trimmed copy of its words) and
// looks at nothing but whether a saying waits and, for an attribute, whether its
// element holds a mark that the new value would leave stale.
const createText = Document.prototype.createTextNode;

function textOf(words: string): Text {
  const node = createText.call(document, words);
  const again = taken(words, "");
  if (again) markText(node, again);
  return node;
}

function withTexts(args: (Node | string)[]): (Node | string)[] {
  return args.map((a) => (typeof a === "string" ? textOf(a) : a));
}

type NodesCall = (this: Node, ...nodes: (Node | string)[]) => void;
function watchNodes(proto: object, name: string): void {
  const original = Object.getOwnPropertyDescriptor(proto, name)?.value as NodesCall | undefined;
  if (typeof original !== "function") return;
  Object.defineProperty(proto, name, {
    configurable: true,
    writable: true,
    // The call's own arguments are handed on as they came, which the engine forwards
    // without making them into an object or an array.
    value: function (this: Node) {
      const nodes = arguments as unknown as (Node | string)[];
      return unwrittenWaits() ? marking.apply(this, nodes) : original.apply(this, nodes);
    },
  });
  function marking(this: Node, ...nodes: (Node | string)[]) {
    return original!.apply(this, withTexts(nodes));
  }
}

function watchSetter(proto: object, name: string, after: (self: Element, value: unknown) => void): void {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  if (!d?.set || !d.get) return;
  const set = d.set;
  Object.defineProperty(proto, name, {
    ...d,
    set(this: Element, value: unknown) {
      set.call(this, value);
      after(this, value);
    },
  });
}

function install(): void {
  for (const proto of [Element.prototype, DocumentFragment.prototype, Document.prototype])
    for (const name of ["append", "prepend", "replaceChildren"]) watchNodes(proto, name);
  for (const proto of [Element.prototype, CharacterData.prototype]) for (const name of ["before", "after", "replaceWith"]) watchNodes(proto, name);
  Document.prototype.createTextNode = function (this: Document, data: string) {
    return this === document && unwrittenWaits() ? textOf(String(data)) : createText.call(this, data);
  };
  // An element's words set whole: its one text node is the one written.
  watchSetter(Node.prototype, "textContent", (self, value) => {
    if (!unwrittenWaits() || !(self instanceof Element)) return;
    const again = taken(value, "");
    if (again && self.firstChild instanceof Text && self.firstChild === self.lastChild) markText(self.firstChild, again);
  });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (this: Element, name: string, value: string) {
    setAttribute.call(this, name, value);
    // The sanitiser sets every attribute of every element an answer renders to.
    if (!unwrittenWaits() && !attributeMarks.has(this)) return;
    const lower = name.toLowerCase();
    if ((WORDS_ATTRIBUTES as readonly string[]).includes(lower)) markAttribute(this, lower, taken(value, lower));
  };
  const attributeSet = (name: string) => (self: Element, value: unknown) => {
    if (unwrittenWaits() || attributeMarks.has(self)) markAttribute(self, name, taken(value, name));
  };
  watchSetter(HTMLElement.prototype, "title", attributeSet("title"));
  watchSetter(HTMLInputElement.prototype, "placeholder", attributeSet("placeholder"));
  watchSetter(HTMLTextAreaElement.prototype, "placeholder", attributeSet("placeholder"));
}

install();
