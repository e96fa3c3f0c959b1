// The island page's one way to its own process: typed calls of the methods that
// window binds (island-methods.ts, generated from src/desktop/island_methods.def). A
// name that window does not bind is never sent; its call rejects.
import type { IslandMethods, IslandMethodName } from "./island-methods";
import bound from "./island-bound-methods.json";

const boundNow: ReadonlySet<string> = new Set(bound);

export function islandCall<K extends IslandMethodName>(
  name: K,
  ...args: Parameters<IslandMethods[K]>
): Promise<ReturnType<IslandMethods[K]>> {
  const b = window.kestrune;
  if (!boundNow.has(name) || !b) return Promise.reject(new Error(`${name} is not available in the island window`));
  return b.call(name, ...args) as Promise<ReturnType<IslandMethods[K]>>;
}
