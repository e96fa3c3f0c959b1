// The floating status window that could not start, said on its settings page, in the
// desktop languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const N243_WORDS: Catalogue = {
  "The floating status window could not start.": ["悬浮状态窗口无法启动。", "懸浮狀態視窗無法啟動。"],
};
