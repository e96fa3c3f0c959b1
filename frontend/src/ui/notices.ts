// Short messages at the top of the conversation: errors of calls, and "not available
// yet" where the back end does not offer what the user reached for. A notice of
// success or information leaves by itself after a few seconds; a warning stays until
// it is closed, or until what it is about has passed (its `until`). They stack in a
// small area that scrolls within itself, so however many come, the workbench keeps
// its room.
import { NotAvailable } from "../api/client";
import { h, button } from "./dom";
import { onLanguage, sayInto, t, tf, windowLanguage, type Saying } from "./settings/words";

let area: HTMLElement | null = null;

// How long a notice of success or information stays in sight. A page that must read
// such a notice at its own pace (the browser tests) sets its own time as the global
// kestruneNoticeMs before the page loads; 0 keeps them until closed.
const LINGER_MS = 6000;
function lingerMs(): number {
  const set = (globalThis as { kestruneNoticeMs?: unknown }).kestruneNoticeMs;
  return typeof set === "number" && set >= 0 ? set : LINGER_MS;
}

// The view whose notices pass with it (the settings window while it is open): a notice
// shown meanwhile goes when the view does, unless the caller named its own end.
let viewEnd: AbortSignal | null = null;
export function noticesPassWith(end: AbortSignal): void {
  viewEnd = end;
  end.addEventListener("abort", () => viewEnd === end && (viewEnd = null), { once: true });
}

// What a tab's notices pass with: its close ends all of them, the end of its running
// turn those about the turn (a refusal because one was running).
const tabsPassing = new Map<string, AbortController>();
const turnsPassing = new Map<string, AbortController>();
function passing(of: Map<string, AbortController>, tab: string): AbortSignal {
  let c = of.get(tab);
  if (!c) of.set(tab, (c = new AbortController()));
  return c.signal;
}
function pass(of: Map<string, AbortController>, tab: string): void {
  of.get(tab)?.abort();
  of.delete(tab);
}

// The tab's turn ended: a refusal because it was running no longer holds.
export function turnPassed(tab: string): void {
  pass(turnsPassing, tab);
}

// The tab is closed: what was said about it goes with it.
export function tabPassed(tab: string): void {
  pass(turnsPassing, tab);
  pass(tabsPassing, tab);
}

// The tab the workbench shows: a refusal because a turn was running, from a view that
// acts on the shown tab (the settings pages), passes with that tab's turn.
let shownTab: () => string = () => "";
export function noticesFollowTab(tab: () => string): void {
  shownTab = tab;
}

const BUSY = "busy";

// A refusal because the tab's turn was running. The back end says so by the kind of
// its refusal alone: its words are in the interface's language, and words that read
// like it in a refusal of no such kind (a name the person gave, say) are not one.
export function refusedWhileRunning(err: unknown): boolean {
  return (err as { kind?: unknown } | null)?.kind === BUSY;
}

// Ends as soon as any of the signals does.
function firstOf(signals: (AbortSignal | null | undefined)[]): AbortSignal | null {
  const some = signals.filter((s): s is AbortSignal => !!s);
  if (some.length < 2) return some[0] ?? null;
  const c = new AbortController();
  for (const s of some) {
    if (s.aborted) c.abort();
    else s.addEventListener("abort", () => c.abort(), { once: true });
  }
  return c.signal;
}

export function noticeArea(): HTMLElement {
  area ??= h("div", { id: "notices", attrs: { role: "status", "aria-live": "polite" } });
  return area;
}

// Each notice in sight says its words again after a change of language (a notice made
// of words as they came keeps them), and its close button's title with them.
const sayings = new WeakMap<HTMLElement, { words: HTMLElement; close: HTMLElement }>();
onLanguage(() => {
  for (const item of area?.querySelectorAll<HTMLElement>(".notice") ?? []) {
    const said = sayings.get(item);
    if (said) said.close.title = t("Dismiss");
  }
});

export function showNotice(
  text: Saying,
  level: "info" | "warn" | "unavailable" = "info",
  options: { until?: AbortSignal; tab?: string; turn?: boolean } = {},
): HTMLElement {
  const words = h("span", { class: "notice-words" });
  sayInto(words, text);
  const item = h("div", { class: `notice notice-${level}`, attrs: { "data-notice": String(++shown) } }, words);
  const close = button("×", () => item.remove(), { class: "notice-close", title: t("Dismiss") });
  item.append(close);
  sayings.set(item, { words, close });
  noticeArea().append(item);
  // The newest is the one in sight when the area scrolls.
  item.scrollIntoView?.({ block: "nearest" });
  // A notice about a tab goes when the tab does, and one about its running turn when
  // the turn ends, besides any end the caller named.
  const tab = options.tab;
  const until = firstOf([
    options.until ?? viewEnd,
    tab ? passing(tabsPassing, tab) : null,
    tab && options.turn ? passing(turnsPassing, tab) : null,
  ]);
  if (until?.aborted) leave(item);
  else until?.addEventListener("abort", () => leave(item), { once: true });
  const linger = lingerMs();
  if (level === "info" && linger > 0) leaveAfter(item, () => leave(item), linger);
  return item;
}

// Notices shown so far; each notice carries its number, in the order they came.
let shown = 0;

// Takes a notice away that nobody closed, and says so on the document with its number
// and text (as it reads at that moment), for whoever keeps a record of what the page
// said (the browser tests).
function leave(item: HTMLElement): void {
  if (!item.isConnected) return;
  item.remove();
  const text = sayings.get(item)?.words.textContent ?? "";
  document.dispatchEvent(new CustomEvent(NOTICE_LEFT, { detail: { seq: Number(item.dataset.notice), text } }));
}
export const NOTICE_LEFT = "kestrune:notice-left";

// Leaves once the time has passed while the pointer or the keyboard was not on it: a
// notice being read, or whose button is about to be pressed, stays for that.
function leaveAfter(item: HTMLElement, go: () => void, ms: number): void {
  let timer = 0;
  const start = () => {
    clearTimeout(timer);
    timer = window.setTimeout(go, ms);
  };
  const hold = () => clearTimeout(timer);
  item.addEventListener("pointerenter", hold);
  item.addEventListener("pointerleave", start);
  item.addEventListener("focusin", hold);
  item.addEventListener("focusout", start);
  start();
}

// The reason of a failed call in the window's language of the moment it is read: the
// back end gives each form of a reason that is an entry of its own (with its values
// filled in), and the notice turns with the language; any other reason (git's words,
// a peer's, the user's) reads as it came.
export function reasonOf(err: unknown): () => string {
  const reason = err instanceof Error ? err.message : String(err);
  return inEachForm(reason, (err as { forms?: unknown } | null)?.forms);
}

// Words the back end said, in the window's language of the moment they are read where
// it gave each of their forms (a reply's refusal, a notice of the conversation's), as
// they came otherwise.
export function inEachForm(words: string, forms: unknown): () => string {
  if (!forms || typeof forms !== "object") return () => words;
  return () => {
    const form: unknown = (forms as Record<string, unknown>)[windowLanguage()];
    return typeof form === "string" ? form : words;
  };
}

// What a failed call tells the user: the feature's name for a method not bound yet,
// the back end's own error text otherwise, what is named in the interface's language
// where the catalogue has it. With the tab it was about, the notice goes when the tab
// closes, and a refusal because its turn was running when that turn ends.
// The name is an entry's English (said again after a change of language) or how to
// say it; the back end's reason turns too where it has its forms (reasonOf).
export function reportFailure(named: Saying, err: unknown, tab?: string): void {
  const what = () => (typeof named === "function" ? named() : t(named));
  if (err instanceof NotAvailable) showNotice(() => tf("{what} is not available yet.", { what: what() }), "unavailable", { tab });
  else {
    const busy = refusedWhileRunning(err);
    const shownNow = shownTab();
    const reason = reasonOf(err);
    showNotice(() => tf("{what} failed: {reason}", { what: what(), reason: reason() }), "warn", {
      tab: tab || (busy && shownNow) || undefined,
      turn: busy,
    });
  }
}
