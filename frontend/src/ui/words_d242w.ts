// The protected knowledge's words for an action the person cancelled in the
// confirmation window.
import type { Catalogue } from "./settings/words";

export const D242W_WORDS: Catalogue = {
  "was not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.": [
    "未执行：你在确认窗口中取消了它。没有显示或更改任何内容。",
    "未執行：你在確認視窗中取消了它。沒有顯示或變更任何內容。",
  ],
  "Not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.": [
    "未执行：你在确认窗口中取消了它。没有显示或更改任何内容。",
    "未執行：你在確認視窗中取消了它。沒有顯示或變更任何內容。",
  ],
  "No new vault was started: you cancelled it in the confirmation window. Nothing was changed.": [
    "没有开始新的保险库：你在确认窗口中取消了它。没有做任何更改。",
    "沒有開始新的保險庫：你在確認視窗中取消了它。沒有做任何變更。",
  ],
};
