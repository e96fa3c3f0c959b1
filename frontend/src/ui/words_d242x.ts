// The protected knowledge's words for a password check the system would not make,
// with the system's own words of why.
import type { Catalogue } from "./settings/words";

export const D242X_WORDS: Catalogue = {
  "did not happen: this computer would not check your password now. It said: “{said}” Nothing was shown or changed; wait a while and try again.": [
    "未执行：这台电脑现在不肯检查你的密码。它说：“{said}” 没有显示或更改任何内容；请稍等一会儿再试。",
    "未執行：這台電腦現在不肯檢查你的密碼。它說：「{said}」 沒有顯示或變更任何內容；請稍等一會兒再試。",
  ],
  "No archive was written: this computer would not check your password now. It said: “{said}” Wait a while and try again.": [
    "未写入归档：这台电脑现在不肯检查你的密码。它说：“{said}” 请稍等一会儿再试。",
    "未寫入封存檔：這台電腦現在不肯檢查你的密碼。它說：「{said}」 請稍等一會兒再試。",
  ],
};
