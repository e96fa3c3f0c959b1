// Who said the words a piece of knowledge rests on, as the "use my knowledge" blocks
// say it, in the desktop languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

const C = "\u0004";

export const L238H_WORDS: Catalogue = {
  [`speaker${C}you`]: ["你", "你"],
  [`speaker${C}the model`]: ["模型", "模型"],
  [`speaker${C}several speakers`]: ["多位说话者", "多位說話者"],
  [`speaker${C}the system`]: ["系统", "系統"],
  [`speaker${C}a tool`]: ["工具", "工具"],
};
