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

export function call<K extends MethodName>(
  name: K,
  ...args: Parameters<Methods[K]>
): Promise<ReturnType<Methods[K]>> {
  const b = bridge();
  if (!isBound(name) || !b) return Promise.reject(new NotAvailable(name));
  return b.call(name, ...args) as Promise<ReturnType<Methods[K]>>;
}

export function on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.on(event, (p) => handler(p as Events[E]));
}
