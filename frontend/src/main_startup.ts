// What the first view needs, asked for as the page's entry runs, before the
// workbench's own script is fetched and evaluated: the back end reads it meanwhile,
// and the workbench takes each answer (or its failure) once it starts. The start-up
// settings (the look and the language), whether an account must sign in first, the
// tabs' listing and, once that names the active tab, that tab's newest history page:
// without this the views ask for them one after another only once the workbench's
// script has run, and their answers wait for the page's first paint.
import type { DesktopStartupSettingsView, HistoryPage, TabMeta } from "./api/types";
import { call, on, tabMoveMark } from "./api/client";
import { wordsOf } from "./ui/settings/words";

// How many turns a history page holds; the newest page asked for here is the one the
// restored tab's loader would ask for.
export const HISTORY_PAGE_TURNS = 60;

// A read of the tabs asked for early, with the count of tab moves when it was asked:
// it holds only while no move was made since.
interface Marked<T> {
  read: Promise<T>;
  mark: number;
}

let asked: Promise<DesktopStartupSettingsView> | undefined;
let account: Promise<boolean> | undefined;
let listing: Marked<TabMeta[]> | undefined;
// Asked for only once the early listing named the tab: the back end restores the tabs
// while the page loads, so a read of "the active tab" asked before then could be of no
// tab at all, and the restored conversation would never be shown.
let newest: (Marked<HistoryPage> & { tab: string }) | undefined;
// Whether the workbench took the early listing: only then is the page read for the
// tab it named the page of the tab the workbench shows.
let listingTaken = false;
let dropped = false;
// The Markdown renderer, asked for once the early listing names the active tab's
// session, beside that session's newest page: a restored conversation is drawn once
// both are in, so its answers are formatted in the first frame, and the renderer's
// fetch and evaluation go on while the back end reads the page and the workbench's own
// script loads, not after them. Whether the session holds answers is known only once
// its page is read, later: a fresh tab's page fetches the renderer as early, which it
// would fetch right after its first frame anyway (its first frame measured no later).
let renderer: Promise<typeof import("./markdown")> | undefined;
// The bridge hands an event of a kind no one listened to yet to the first listeners of
// that kind, and the ones below are those: the workbench's own come only once its
// script has run, so an event that changes the tabs or a tab's conversation (a
// restored tab ready, a topic renamed, a turn's event) arriving meanwhile would be in
// neither the early reads nor the workbench. Once one came, the workbench reads the
// tabs afresh, after its own listeners are there, as it did before.
let changed = false;
// Whether the events the bridge held from before these listeners were there have been
// handed to them. Those came before the listing was asked for, so the back end's
// answer already holds what they changed: a restored tab is built, and says it is
// ready, while the page still loads, and taking that word for a change threw away the
// early listing and the newest page read beside it, and the renderer's early fetch
// with them, every time a conversation was restored.
let heldHandedOver = false;

function quiet<T>(read: Promise<T>): Promise<T> {
  // Taken by the workbench later; a failure is its to handle, not an unhandled one.
  read.catch(() => {});
  return read;
}

export function askStartupSettings(): void {
  asked ??= quiet(call("DesktopStartupSettings"));
  // A window in Chinese fetches its script's words while the workbench's own script
  // loads, not after it.
  asked.then((v) => wordsOf(v.desktopLanguage ?? ""), () => {});
  account ??= quiet(call("AccountRequired"));
  if (listing) return;
  for (const event of ["agent:ready", "agent:event", "project-tree:changed"] as const)
    on(event, () => (changed ||= heldHandedOver));
  // The bridge hands the held events over in a microtask queued as a listener is
  // added, and a call is posted in one queued as it is made: this one runs between.
  queueMicrotask(() => (heldHandedOver = true));
  const mark = tabMoveMark();
  const read = quiet(call("ListTabs"));
  listing = { read, mark };
  // Runs before the workbench's own use of the listing, which comes later.
  read.then(
    (metas) => {
      const active = metas.find((m) => m.active);
      if (dropped || changed || !active?.sessionPath) return;
      // Through the active tab's method, as the loader of the tab the back end holds
      // active reads it; the loader takes it only while it holds that tab.
      newest = { tab: active.id, read: quiet(call("HistoryPage", 0, HISTORY_PAGE_TURNS)), mark };
      renderer ??= quiet(import("./markdown"));
    },
    () => {},
  );
}

// The read asked for early, once; a second start reads afresh.
export function takeStartupSettings(): Promise<DesktopStartupSettingsView> {
  const read = asked ?? call("DesktopStartupSettings");
  asked = undefined;
  return read;
}

export function takeAccountRequired(): Promise<boolean> {
  const read = account ?? call("AccountRequired");
  account = undefined;
  return read;
}

// An account must sign in first: what the tabs were then is not what they are once it
// has, so the early reads of them are not used.
export function dropEarlyTabReads(): void {
  listing = newest = undefined;
  dropped = true;
}

function takeMarked<T>(early: Marked<T> | undefined, mark: number): Promise<T> | undefined {
  return early && !changed && mark >= 0 && early.mark === mark ? early.read : undefined;
}

// The early listing, once, if no tab moved since it was asked (mark is the count now).
export function takeTabListing(mark: number): Promise<TabMeta[]> | undefined {
  const read = takeMarked(listing, mark);
  listing = undefined;
  listingTaken = !!read;
  return read;
}

// The newest page of tab read early, once: only for the loader of the tab the early
// listing named active, where the workbench showed that listing and no tab moved
// since it was asked.
export function takeNewestPage(tab: string, mark: number): Promise<HistoryPage> | undefined {
  const early = newest;
  newest = undefined;
  return early && listingTaken && early.tab === tab ? takeMarked(early, mark) : undefined;
}

// The renderer's fetch asked for early, once: the renderer's loader takes it as its
// first fetch, so a failure of it is that loader's to say and to try again.
export function takeEarlyRenderer(): Promise<typeof import("./markdown")> | undefined {
  const early = renderer;
  renderer = undefined;
  return early;
}
