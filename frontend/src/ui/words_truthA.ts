// Texts of the overview's, the snapshots' and the settings pages' truthful parts, in
// the desktop languages, merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const TRUTH_A_WORDS: Catalogue = {
  "Sessions worked in": ["有运行的会话", "有執行的工作階段"],
  Turns: ["轮次", "輪次"],
  "Longest turn": ["最长一轮", "最長一輪"],
};
