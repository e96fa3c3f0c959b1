// The bots page's words for a connection's stored failure, in the desktop languages;
// merged into the table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const L238F_WORDS: Catalogue = {
  // A connection's last failure of a shape the page has no sentence for, as it came
  // inside the page's own words.
  "The connection failed: {detail}": ["连接失败：{detail}", "連線失敗：{detail}"],
};
