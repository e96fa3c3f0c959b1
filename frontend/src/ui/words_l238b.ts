// The bots page's words for a connection's stored state, in the desktop languages;
// merged into the table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const L238B_WORDS: Catalogue = {
  // A connection's status as the program stores it.
  connected: ["已连接", "已連線"],
  degraded: ["连接不稳定", "連線不穩定"],
  pending: ["等待中", "等待中"],
};
