// What the page says when the renderer of the conversation's formatting, loaded after
// the first frame, could not be loaded, in the desktop languages; merged into the
// table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const F243Y_WORDS: Catalogue = {
  "Loading the conversation's formatting": ["加载对话的格式", "載入對話的格式"],
};
