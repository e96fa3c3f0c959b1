// The texts of a turn the program steered itself: plan steps left open when it ends,
// and an answer a broken model stream cut off.

import type { Catalogue } from "./settings/words";

export const TURN_WORDS: Catalogue = {
  "The work ran, but these plan steps are still open:": ["工作已执行，但这些计划步骤仍未完成：", "工作已執行，但這些計劃步驟仍未完成："],
  "The model stopped before ticking them off. Continue asks it to finish them.": [
    "模型在勾选它们之前就停下了。“继续”会请它完成这些步骤。",
    "模型在勾選它們之前就停下了。「繼續」會請它完成這些步驟。",
  ],
  Continue: ["继续", "繼續"],
  "Continue with the open plan steps.": ["继续完成未完成的计划步骤。", "繼續完成未完成的計劃步驟。"],
  "The answer above was cut off: the model's stream broke, and Kestrune asked it again.": [
    "上面的回答被截断了：模型的数据流中断，Kestrune 已重新请求。",
    "上面的回答被截斷了：模型的資料流中斷，Kestrune 已重新請求。",
  ],
};
