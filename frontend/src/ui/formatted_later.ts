// Restored answers drawn before the Markdown renderer is in, or away from the view of a
// page that goes in whole: each shows its text as it came (the plain look of an answer
// not rendered yet, in the answer's own colours), and becomes its rendered Markdown in
// place once the renderer is in. Those in or near the view are rendered first, before
// the next frame (in the task the renderer came in, or the one the page went in); the
// rest a few at a time while the page is idle. The view keeps its place each time: at
// the end where it was at the end, else with the entry at its top where it was, and a
// selection in an answer stays (kept_selection.ts).
import { markdownRenderer, whenMarkdown } from "../markdown_lazy";
import { keepSelection, restoreSelection } from "./kept_selection";

// How far beyond the window an answer counts as near the view.
const NEAR_PX = 600;
// Answers an idle moment renders together, a millisecond or so of work.
const IDLE_BATCH = 6;
// The most an idle moment spends where the browser cannot say how long it is.
const IDLE_BUDGET_MS = 6;

const waiting = new Map<HTMLElement, string>();
// What puts a conversation's view at its end, by the conversation's element.
const ends = new WeakMap<Element, () => void>();

// The conversation's way to its end, which lays out what the end then shows.
export function endOf(conversation: Element, showEnd: () => void): void {
  ends.set(conversation, showEnd);
}
let asked = false;

// Shows text in el as the answer's Markdown: rendered now where the renderer is in,
// else as its text until it is. Says whether it was rendered now. Where later, an
// answer shows its text even with the renderer in, and is rendered with the others
// near the view before the next frame, the rest while the page is idle: a long page
// going in at once renders only what it shows, and what it shows at its end is
// rendered before it goes in (formatNow).
export function formatAnswer(el: HTMLElement, text: string, later = false): boolean {
  const md = markdownRenderer();
  if (md && !later) {
    el.append(md.renderMarkdown(text));
    return true;
  }
  el.classList.add("plain");
  el.textContent = text;
  waiting.set(el, text);
  if (!asked) {
    asked = true;
    // Once the task that placed it is done, before its frame is drawn.
    if (md) queueMicrotask(formatNear);
    else whenMarkdown(formatNear);
  }
  return false;
}

// Renders those of els that wait as their text now, in one pass, where the renderer
// is in: the answers a page will show, before they go in.
export function formatNow(els: HTMLElement[]): void {
  format(els.filter((el) => waiting.has(el)));
}

// How many answers still show their text.
export function answersUnformatted(): number {
  return waiting.size;
}

function formatNear(): void {
  asked = false;
  const near: HTMLElement[] = [];
  const top = -NEAR_PX;
  const bottom = window.innerHeight + NEAR_PX;
  // Judged by the box of the answer's chunk: one of an answer in a chunk the browser
  // skips would have it lay that chunk out, here, for an answer away from the view.
  const seen = new Map<Element, boolean>();
  for (const el of waiting.keys()) {
    if (!el.isConnected || el.closest("[hidden]")) continue;
    const box = el.parentElement ?? el;
    let isNear = seen.get(box);
    if (isNear === undefined) {
      const r = box.getBoundingClientRect();
      seen.set(box, (isNear = r.bottom >= top && r.top <= bottom && r.height > 0));
    }
    if (isNear) near.push(el);
  }
  format(near);
  formatRest();
}

function formatRest(): void {
  if (!waiting.size) return;
  whenIdle((timeLeft) => {
    while (waiting.size && timeLeft() > 1) {
      const some: HTMLElement[] = [];
      for (const el of waiting.keys()) if (some.push(el) === IDLE_BATCH) break;
      format(some);
    }
    formatRest();
  });
}

// Renders the answers, in one pass of the renderer, keeping the place of each view
// they are in.
function format(els: HTMLElement[]): void {
  const md = markdownRenderer();
  if (!md || !els.length) return;
  const places = [...new Set(els.map((el) => el.closest(".conversation")))].flatMap((c) => (c ? placeOf(c) : []));
  const rendered = md.renderMarkdownMany(els.map((el) => waiting.get(el) ?? ""));
  const selected = keepSelection(els);
  els.forEach((el, i) => {
    waiting.delete(el);
    el.classList.remove("plain");
    el.replaceChildren(rendered[i]);
  });
  restoreSelection(selected);
  for (const p of places) keep(p);
}

interface Place {
  conversation: Element;
  scroller: HTMLElement;
  atEnd: boolean;
  entry: Element | null;
  top: number;
}

// Where the view stands: at its end, or the entry at its top and where that is.
function placeOf(conversation: Element): Place | [] {
  const scroller = conversation.parentElement;
  // A conversation not shown is not what its view shows.
  if (!scroller || (conversation as HTMLElement).hidden) return [];
  const atEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 2;
  const view = scroller.getBoundingClientRect();
  let entry: Element | null = null;
  if (!atEnd) entry = firstShown(conversation.children, view.top);
  return { conversation, scroller, atEnd, entry, top: entry ? entry.getBoundingClientRect().top : 0 };
}

// The first entry that begins in the view, below top (else the one across its top),
// through the chunks and sections that reach below it: only their boxes are read, not
// those of what the browser skips. An entry across the top may be an answer that is
// being rendered, which grows or shrinks below its top and would move what is read.
function firstShown(boxes: Iterable<Element>, top: number): Element | null {
  let across: Element | null = null;
  for (const box of boxes) {
    const r = box.getBoundingClientRect();
    if (r.height <= 0 || r.bottom <= top) continue;
    if (box.classList.contains("section") || box.classList.contains("chunk")) {
      const inner = firstShown(box.children, top);
      if (inner && inner.getBoundingClientRect().top >= top) return inner;
      across ??= inner;
      continue;
    }
    if (r.top >= top) return box;
    across ??= box;
  }
  return across;
}

// Puts the view back where it stood, after the browser's own anchoring, if any.
function keep(p: Place): void {
  if (p.atEnd) {
    const showEnd = ends.get(p.conversation);
    if (showEnd) showEnd();
    else p.scroller.scrollTop = p.scroller.scrollHeight;
    return;
  }
  if (!p.entry?.isConnected) return;
  const step = Math.round(p.entry.getBoundingClientRect().top - p.top);
  if (step) p.scroller.scrollTop += step;
}

function whenIdle(work: (timeLeft: () => number) => void): void {
  if (typeof window.requestIdleCallback === "function") {
    window.requestIdleCallback((d) => work(() => d.timeRemaining()), { timeout: 500 });
    return;
  }
  setTimeout(() => {
    const end = performance.now() + IDLE_BUDGET_MS;
    work(() => end - performance.now());
  }, 0);
}
