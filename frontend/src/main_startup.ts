// What the first view needs, asked for as the page's entry runs, before the
// workbench's own script is fetched and evaluated: the back end reads it meanwhile,
// and the workbench takes each answer (or its failure) once it starts. The start-up
// settings (the look and the language), whether an account must sign in first, the
// tabs' listing and the active tab's newest history page: without this the views ask
// for them one after another only once the workbench's script has run, and their
// answers wait for the page's first paint.
import type { DesktopStartupSettingsView, HistoryPage, TabMeta } from "./api/types";
import { call, tabMoveMark } from "./api/client";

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
let newest: Marked<HistoryPage> | undefined;

function quiet<T>(read: Promise<T>): Promise<T> {
  // Taken by the workbench later; a failure is its to handle, not an unhandled one.
  read.catch(() => {});
  return read;
}

export function askStartupSettings(): void {
  asked ??= quiet(call("DesktopStartupSettings"));
  account ??= quiet(call("AccountRequired"));
  const mark = tabMoveMark();
  listing ??= { read: quiet(call("ListTabs")), mark };
  newest ??= { read: quiet(call("HistoryPage", 0, HISTORY_PAGE_TURNS)), mark };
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
}

function takeMarked<T>(early: Marked<T> | undefined, mark: number): Promise<T> | undefined {
  return early && mark >= 0 && early.mark === mark ? early.read : undefined;
}

// The early listing, once, if no tab moved since it was asked (mark is the count now).
export function takeTabListing(mark: number): Promise<TabMeta[]> | undefined {
  const read = takeMarked(listing, mark);
  listing = undefined;
  return read;
}

// The active tab's newest page read early, once, for the loader of the tab the back
// end holds active, if no tab moved since it was asked.
export function takeNewestPage(mark: number): Promise<HistoryPage> | undefined {
  const read = takeMarked(newest, mark);
  newest = undefined;
  return read;
}
