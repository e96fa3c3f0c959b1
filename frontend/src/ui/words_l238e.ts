// What the page says when the conversation's formatting could not be loaded, in the
// desktop languages; merged into the table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const L238E_WORDS: Catalogue = {
  "answers show as plain text meanwhile, and it is tried again by itself": [
    "在此期间回答以纯文本显示，稍后会自动重试",
    "在此期間回答以純文字顯示，稍後會自動重試",
  ],
};
