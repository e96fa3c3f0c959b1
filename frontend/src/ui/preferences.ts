// How the person chose to see the workbench: the transcript's density, the status
// row's items and labels, and whether reasoning opens by itself. Read at start and
// again whenever the general settings are saved, so a change shows at once.
import { call } from "../api/client";
import { h } from "./dom";
import { t } from "./settings/words";

// The status row's items, in the order the settings name them by default.
export const STATUS_ITEMS = [
  "model",
  "workspace",
  "git_branch",
  "cache",
  "cache_avg",
  "session_tokens",
  "turn_tokens",
  "turn_cost",
  "session_turns",
  "context",
  "compact",
  "cost",
  "balance",
] as const;

export interface ViewPreferences {
  displayMode: "standard" | "compact";
  statusBarStyle: "text" | "icon";
  // Never empty: an empty choice is every item.
  statusBarItems: string[];
  expandThinking: boolean;
}

let current: ViewPreferences = {
  displayMode: "standard",
  statusBarStyle: "text",
  statusBarItems: [...STATUS_ITEMS],
  expandThinking: false,
};
const listeners: (() => void)[] = [];

export function preferences(): ViewPreferences {
  return current;
}

export function onPreferences(listener: () => void): void {
  listeners.push(listener);
}

// The reads of the choices answer in any order: one asked before a save may answer
// after one asked after it. Each choice keeps the number of the read it shows, and a
// value from an earlier read than that is stale and dropped.
let reads = 0;
const shownFrom: Record<keyof ViewPreferences, number> = { displayMode: 0, statusBarStyle: 0, statusBarItems: 0, expandThinking: 0 };

// The number of a read of the choices about to be asked, for setPreferences.
export function preferenceRead(): number {
  return ++reads;
}

// Takes what the back end said, in its words; a word the page does not know keeps
// the default, as the back end's own reading does. `read` is the number of the read
// that said it; without one, the values are the newest.
export function setPreferences(
  p: { displayMode?: string; statusBarStyle?: string; statusBarItems?: string[] | null; expandThinking?: boolean },
  read = preferenceRead(),
): void {
  const next = { ...current };
  const fresh = (key: keyof ViewPreferences, given: boolean): boolean => {
    if (!given || read < shownFrom[key]) return false;
    shownFrom[key] = read;
    return true;
  };
  if (fresh("displayMode", p.displayMode !== undefined)) next.displayMode = p.displayMode === "compact" ? "compact" : "standard";
  if (fresh("statusBarStyle", p.statusBarStyle !== undefined)) next.statusBarStyle = p.statusBarStyle === "icon" ? "icon" : "text";
  if (fresh("statusBarItems", p.statusBarItems !== undefined)) {
    const known = (p.statusBarItems ?? []).filter((i) => (STATUS_ITEMS as readonly string[]).includes(i));
    next.statusBarItems = known.length ? known : [...STATUS_ITEMS];
  }
  if (fresh("expandThinking", p.expandThinking !== undefined)) next.expandThinking = p.expandThinking!;
  current = next;
  const root = document.documentElement;
  root.dataset.displayMode = next.displayMode;
  root.dataset.statusBarStyle = next.statusBarStyle;
  root.dataset.statusBarItems = next.statusBarItems.join(" ");
  root.dataset.expandThinking = String(next.expandThinking);
  for (const l of listeners) l();
}

// Reads the choices again from the back end: after the general settings were saved.
// A failed read keeps what is shown.
export async function refreshPreferences(): Promise<void> {
  const read = preferenceRead();
  const [startup, settings] = await Promise.allSettled([call("DesktopStartupSettings"), call("Settings")]);
  setPreferences(
    {
      ...(startup.status === "fulfilled" ? startup.value : {}),
      ...(settings.status === "fulfilled" ? { expandThinking: settings.value.expandThinking } : {}),
    },
    read,
  );
}

// Whether reasoning opens by itself is not among the start-up settings: it is read
// once the workbench runs, before any answer of a restored session shows its reasoning.
export function readThinkingPreference(): Promise<void> {
  const read = preferenceRead();
  return call("Settings").then(
    (s) => setPreferences({ expandThinking: s.expandThinking }, read),
    () => {},
  );
}

// A model's reasoning, folded unless the person chose to see it expanded.
export function reasoningBlock(body: HTMLElement): HTMLElement {
  const block = h("details", { class: "reasoning" }, h("summary", {}, t("Reasoning")), body);
  block.open = current.expandThinking;
  return block;
}
