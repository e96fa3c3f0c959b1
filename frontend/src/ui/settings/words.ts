// The page's texts in the desktop language. The window follows the language as soon
// as its words are in, so a person who picks Chinese by mistake can read the page that
// puts it back. A text without a translation shows in English.
//
// The texts are written in English, which is each entry's key, so English needs no
// table. Each Chinese script's forms come in a chunk of their own (made by the build
// from words_catalogue.ts), fetched the first time the window turns to that language
// and kept: until it is in, the window stays in the language it has, and a fetch that
// fails is said once and tried again.

// The desktop languages the window has texts for.
export type WindowLanguage = "en" | "zh" | "zh-TW";

// English text → [Simplified, Traditional].
export type Catalogue = Record<string, [string, string]>;

let current: WindowLanguage = "en";
const listeners = new Set<() => void>();

// The forms of each Chinese script fetched so far: English text → its form.
export type Forms = Record<string, string>;
const loaded = new Map<Exclude<WindowLanguage, "en">, Forms>();
// The language asked for whose words are not in yet, and what waits for it.
let wanted: WindowLanguage | null = null;
let loading: Promise<void> | null = null;
let failures = 0;
let retry = 0;
const arrived = new Set<() => void>();
// What waits for the words asked for only until their first failed fetch.
const failedOnce = new Set<() => void>();
let sayFailure: (err: unknown) => void = (err) => console.error(err);

// The first fetch of a language's words waits longer after each failure, up to this.
const RETRY_MAX_MS = 30_000;

// The forms fetched so far, for the relabelling of views drawn in an earlier language.
export function loadedForms(): ReadonlyMap<Exclude<WindowLanguage, "en">, Forms> {
  return loaded;
}

// How a failed fetch of a language's words is said (the notice area, once it is there).
export function onWordsFailure(say: (err: unknown) => void): void {
  sayFailure = say;
}

function fetchForms(lang: Exclude<WindowLanguage, "en">): Promise<Forms> {
  return (lang === "zh" ? import("virtual:words/zh") : import("virtual:words/zh-TW")).then((m) => m.default);
}

// Fetches the words of the language asked for, tried again after a failure for as long
// as it is still the one asked for.
function fetchWanted(): void {
  const lang = wanted;
  if (!lang || lang === "en" || loading || retry) return;
  loading = fetchForms(lang).then(
    (forms) => {
      loading = null;
      failures = 0;
      loaded.set(lang, forms);
      if (wanted === lang) show(lang);
      else fetchWanted();
    },
    (err: unknown) => {
      loading = null;
      // Said once, in the language the window has; the window stays readable in it.
      if (failures++ === 0) sayFailure(err);
      for (const done of [...failedOnce]) done();
      failedOnce.clear();
      retry = window.setTimeout(() => {
        retry = 0;
        fetchWanted();
      }, Math.min(1000 * 2 ** (failures - 1), RETRY_MAX_MS));
    },
  );
}

function show(lang: WindowLanguage): void {
  wanted = null;
  const changed = lang !== current;
  current = lang;
  for (const done of [...arrived]) done();
  arrived.clear();
  if (changed) for (const f of listeners) f();
}

// Fetches the words of a stored desktop language without turning the window to it:
// the page's entry asks as soon as it reads the start-up settings, the general page
// before it sends a change of language, so that the page its answer draws and what it
// says are in the new language. Resolves once they are in or their fetch failed.
export function wordsOf(stored: string): Promise<void> {
  const lang = resolveLanguage(stored);
  if (lang === "en" || loaded.has(lang)) return Promise.resolve();
  return fetchForms(lang).then(
    (forms) => {
      if (!loaded.has(lang)) loaded.set(lang, forms);
    },
    () => {},
  );
}

// The window language for a stored desktop language; "auto" and an unset language
// follow the system's.
export function resolveLanguage(stored: string, system = navigator.language): WindowLanguage {
  const word = (stored.trim() && stored.trim().toLowerCase() !== "auto" ? stored : system).trim().toLowerCase().replace("_", "-");
  if (word === "zh-tw" || word === "zh-hk" || word === "zh-mo" || word.startsWith("zh-hant")) return "zh-TW";
  if (word === "zh" || word.startsWith("zh-")) return "zh";
  return "en";
}

export function windowLanguage(): WindowLanguage {
  return current;
}

// The document's language tag for the window, so that Chinese is drawn in the
// glyphs of its own script.
export function languageTag(): string {
  return current === "zh" ? "zh-CN" : current;
}

// The locale a time or date is written in: English keeps the system's own format,
// unless the system writes Chinese, whose day's parts (上午, 下午) are words of its
// own that an English window would show; Chinese is written the Chinese way, since
// the day's parts and AM/PM are words too.
export function timeLocale(): string | undefined {
  if (current !== "en") return languageTag();
  return new Intl.DateTimeFormat().resolvedOptions().locale.toLowerCase().startsWith("zh") ? "en" : undefined;
}

// The answers that carry the desktop language (the start-up settings, the general
// page's view) come in any order: one asked before the person chose a language may
// come after the answer to the choice, under load even after the window turned to it.
// Each read is numbered as it is asked; an answer is taken only when no choice waits
// for its answer and no answer taken since was asked later, and a choice once
// answered outdates every read asked before it.
let asked = 0;
let shownFrom = 0;
let choosing = 0;

// The number of a read of the desktop language about to be asked, for setWindowLanguage.
export function languageRead(): number {
  return ++asked;
}

// Whether the answer to that read (languageRead) may no longer turn the window.
export function languageOutdated(read: number): boolean {
  return choosing > 0 || read < shownFrom;
}

// The person chose a language, whose change is sent now: until the function returned
// says it was answered (saved or refused), no read turns the window, and after that
// none asked before.
export function chooseLanguage(): () => void {
  choosing++;
  let answered = false;
  return () => {
    if (answered) return;
    answered = true;
    choosing--;
    shownFrom = ++asked;
  };
}

// Switches the window to a stored desktop language; the window redraws its texts. The
// switch is made at once where the language's words are in (null is returned), else
// once they are, which the promise returned says; a later switch replaces it. `read`
// numbers the read whose answer named the language (languageRead); one outdated by a
// choice or a later read changes nothing. Without one, the language is the newest:
// the answer to the person's choice, or what the file holds once a change was saved.
export function setWindowLanguage(stored: string, read?: number): Promise<void> | null {
  if (read !== undefined) {
    if (languageOutdated(read)) return null;
    shownFrom = read;
  }
  const next = resolveLanguage(stored);
  if (next === "en" || loaded.has(next)) {
    if (wanted !== null || next !== current) show(next);
    return null;
  }
  if (next === current) return null;
  wanted = next;
  const shown = new Promise<void>((done) => arrived.add(done));
  fetchWanted();
  return shown;
}

// A read of the desktop language that the back end follows too (its reads of the
// settings file take a language written there by hand, or a line removed there): the
// window switches as setWindowLanguage does, and once the read turns the window to
// another language, what the page shows of the back end's words is read again, since
// the back end speaks the new one already.
export function followLanguageRead(stored: string, read: number): Promise<void> | null {
  const before = wanted ?? current;
  const turns = !languageOutdated(read) && resolveLanguage(stored) !== before;
  const shown = setWindowLanguage(stored, read);
  if (turns) backEndLanguageChanged();
  return shown;
}

// Resolves once the switch shown says it is made, or once a fetch of the words it waits
// for has failed: the window's first paint waits for the person's language, but not for
// the tries after a failure, which the window makes in the language it has.
export function shownOrFailed(shown: Promise<void>): Promise<void> {
  return Promise.race([shown, new Promise<void>((done) => failedOnce.add(done))]);
}

// Whether the window waits for a language's words.
export function languagePending(): boolean {
  return wanted !== null;
}

export function onLanguage(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

// The back end takes a new language just after the window does (its setter runs once
// the settings file holds the choice): what the back end says in the interface's
// language is read again then, not at the window's switch.
const backEndListeners = new Set<() => void>();

export function backEndLanguageChanged(): void {
  for (const f of backEndListeners) f();
}

export function onBackEndLanguage(f: () => void): () => void {
  backEndListeners.add(f);
  return () => backEndListeners.delete(f);
}

// What a notice or another lasting line says: words already made, which stay as they
// came (the back end's own, or what the user wrote), or how to say it from the
// catalogue, said again in the interface's language after each change of it. Such a
// saying takes its values as they were when it was made, never as they are later.
export type Saying = string | (() => string);

export function say(s: Saying): string {
  return typeof s === "function" ? s() : s;
}

// A lasting line that says one saying at a time (a page's status line, a line the
// page adds to the conversation): it says it now and again after each change of
// language, for as long as the line lives, shown or not (a settings page or a tab
// that is out of sight comes back in the language of then). Saying something new into
// it replaces what it said; words as they came stay as they are.
const lines = new WeakMap<Element, Saying>();

export function sayInto(line: Element, s: Saying): void {
  if (!lines.has(line)) {
    // Held weakly: a line that went with its page is let go, and its listener with it.
    const held = new WeakRef(line);
    const off = onLanguage(() => {
      const now = held.deref();
      if (!now) return void off();
      const said = lines.get(now);
      if (typeof said === "function") now.textContent = said();
    });
  }
  lines.set(line, s);
  line.textContent = say(s);
}

// Whether a line says itself again after a change of language (sayInto), so that no
// relabelling says it over.
export function saysItself(line: Element): boolean {
  return lines.has(line);
}

// How a line is said now (to say it again into the same line after it is drawn anew);
// a line never said into says its words as they stand.
export function saidIn(line: Element): Saying {
  return lines.get(line) ?? line.textContent ?? "";
}

// An English word that means two things (the density "Compact", the step that
// compacts a conversation) has one entry per meaning: the entry's key is the meaning's
// context, this mark, then the English shown. English shows the text after the mark.
export const CONTEXT_MARK = "\u0004";

export function inContext(context: string, text: string): string {
  return context + CONTEXT_MARK + text;
}

// How a text is said again in the interface's language of now.
export type Again = () => string;

// The catalogue texts said in this task and not yet written into the page (said.ts
// marks the node or attribute that takes them, for the relabelling after a change of
// language), by their words, oldest first. One saying marks one text node, and any
// attributes: a label is often both a field's words and its accessible name, a hint
// the title of several controls. A text said but never written (a value put into
// another text, a confirmation's words) goes at the task's end, so it can mark nothing
// drawn later.
interface Unwritten {
  readonly again: Again;
  // The places it was written to: "" for a text node, else the attribute's name.
  readonly written: Set<string>;
}
const unwritten = new Map<string, Unwritten[]>();
let quiet = 0;

let clearing = false;
function clearAtTheTasksEnd(): void {
  if (clearing) return;
  clearing = true;
  queueMicrotask(() => {
    unwritten.clear();
    clearing = false;
  });
}

export function sayingToWrite(words: string, again: Again): void {
  if (quiet || !words) return;
  const waiting = unwritten.get(words);
  const saying = { again, written: new Set<string>() };
  if (waiting) waiting.push(saying);
  else unwritten.set(words, [saying]);
  clearAtTheTasksEnd();
}

// The saying of words about to be written into a place (slot: "" for a text node, an
// attribute's name), if the page said them from its catalogue and, for a text node,
// has not written that saying into one yet. A value of a text with values (slot null)
// is one said for it: said and not yet written anywhere, and left for the places it is
// written to as well (a label said once for a field and for its button's words).
export function takenToWrite(words: unknown, slot: string | null = null): Again | undefined {
  if (unwritten.size === 0 || typeof words !== "string") return undefined;
  const waiting = unwritten.get(words);
  const saying = waiting?.find((w) => (slot === null ? w.written.size === 0 : slot !== "" || !w.written.has(slot)));
  if (!saying) return undefined;
  if (slot !== null) saying.written.add(slot);
  return saying.again;
}

// Words the page makes from its catalogue otherwise than by a t() of its own (a word
// of a list said in lower case inside a line): said now, and again, as make says them.
export function madeSaying(make: () => string): string {
  const words = quietly(make);
  sayingToWrite(words, make);
  return words;
}

export function unwrittenWaits(): boolean {
  return unwritten.size > 0;
}

// Says without leaving anything to write: the relabelling's own sayings are written by
// it, and a later view's data must not take them.
export function quietly<T>(f: () => T): T {
  quiet++;
  try {
    return f();
  } finally {
    quiet--;
  }
}

function lookUp(text: string): string {
  const shown = text.slice(text.indexOf(CONTEXT_MARK) + 1);
  if (current === "en") return shown;
  const forms = loaded.get(current);
  return forms && Object.prototype.hasOwnProperty.call(forms, text) ? forms[text] : shown;
}

export function t(text: string): string {
  const words = lookUp(text);
  // Written into the page, it is said again in the language of then.
  sayingToWrite(words, () => t(text));
  return words;
}

// The text of the entry of that meaning, e.g. tc("conversation", "Compact").
export function tc(context: string, text: string): string {
  return t(inContext(context, text));
}

// A text with values in it: the template "{name}" placeholders are filled after the
// template itself is looked up, so the values (names, paths, the back end's words)
// stay as they come.
export function tf(template: string, values: Record<string, string | number>): string {
  const words = lookUp(template).replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
  const again = valuesAgain(values);
  sayingToWrite(words, () => tf(template, again()));
  return words;
}

// The values of a text with values as they are said again: a value the page said from
// its catalogue for it (a label put in a button's words, a count of items) in the new
// language with the text; one that merely reads like an entry (a hook event named
// "Stop", a task titled "Delete") came from elsewhere and stays as it is.
export function valuesAgain(values: Record<string, string | number>): () => Record<string, string | number> {
  const kept: Record<string, string | number | Again> = {};
  for (const [k, v] of Object.entries(values)) kept[k] = takenToWrite(v) ?? v;
  return () => {
    const now: Record<string, string | number> = {};
    for (const [k, v] of Object.entries(kept)) now[k] = typeof v === "function" ? v() : v;
    return now;
  };
}
