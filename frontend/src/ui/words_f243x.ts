// What the session's knowledge panels say while their code, loaded the first time one
// opens, is on its way or could not be loaded, in the desktop languages; merged into
// the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const F243X_WORDS: Catalogue = {
  "Loading the knowledge panel…": ["正在加载知识面板…", "正在載入知識面板…"],
  "The knowledge panel cannot be loaded: {reason}": ["无法加载知识面板：{reason}", "無法載入知識面板：{reason}"],
};
