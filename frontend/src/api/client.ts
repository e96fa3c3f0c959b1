// The page's one way to the back end: typed calls of the bound methods and typed
// event subscriptions over the bridge that the window (or the loopback transport of
// the browser tests) puts on `window.kestrune`. A method the back end does not bind
// yet is never sent: its call rejects with NotAvailable, which the page shows as
// "not available yet".
import type { Methods, MethodName } from "./methods";
import type { Events, EventName } from "./events";
import bound from "./bound-methods.json";

interface Bridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    kestrune?: Bridge;
  }
}

export class NotAvailable extends Error {
  constructor(readonly method: string) {
    super(`${method} is not available yet`);
    this.name = "NotAvailable";
  }
}

const boundNow: ReadonlySet<string> = new Set(bound);

export function isBound(name: MethodName): boolean {
  return boundNow.has(name);
}

function bridge(): Bridge | undefined {
  return window.kestrune;
}

// The methods that may change which tab the back end holds active: those that switch,
// open, close or remove tabs, or take away what a tab shows.
const MOVES_TABS: ReadonlySet<string> = new Set([
  "ActivateTopic",
  "CloseTab",
  "DeleteSession",
  "DeleteTopic",
  "EnsureBlankSurface",
  "EnsureBlankTab",
  "Fork",
  "OpenGlobalTab",
  "OpenProjectTab",
  "OpenTopicSession",
  "RemoveWorkspace",
  "SetActiveTab",
  "SetDesktopLayoutStyle",
  "SwitchWorkspace",
  "TrashTopic",
]);
// Advanced when such a call leaves and when it is answered.
let tabMoves = 0;
let tabMovesOpen = 0;

// A mark that stays the same for as long as no call that may change the back end's
// active tab leaves or is answered; -1 while one is on its way. Two equal marks mean
// the active tab the back end held at the first is the one it holds at the second.
export function tabMoveMark(): number {
  return tabMovesOpen ? -1 : tabMoves;
}

export function call<K extends MethodName>(
  name: K,
  ...args: Parameters<Methods[K]>
): Promise<ReturnType<Methods[K]>> {
  const b = bridge();
  if (!isBound(name) || !b) return Promise.reject(new NotAvailable(name));
  const sent = b.call(name, ...args) as Promise<ReturnType<Methods[K]>>;
  if (!MOVES_TABS.has(name)) return sent;
  tabMoves++;
  tabMovesOpen++;
  return sent.finally(() => {
    tabMovesOpen--;
    tabMoves++;
  });
}

export function on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.on(event, (p) => handler(p as Events[E]));
}
