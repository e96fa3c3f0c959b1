// The protected knowledge's words for a password check the system would not make, and
// for a call the system would not start a thread for.
import type { Catalogue } from "./settings/words";

export const I242_WORDS: Catalogue = {
  "did not happen: this computer would not start another thread for Kestrune now: too many programs are running, or memory is short. Nothing was shown or changed; close some programs and try again.": [
    "未执行：这台电脑现在不允许 Kestrune 再启动一个线程：运行的程序太多，或内存不足。没有显示或更改任何内容；请关闭一些程序后重试。",
    "未執行：這台電腦現在不允許 Kestrune 再啟動一個執行緒：執行的程式太多，或記憶體不足。沒有顯示或變更任何內容；請關閉一些程式後重試。",
  ],
  "Not carried out: this computer would not start another thread for Kestrune now: too many programs are running, or memory is short. Nothing was shown or changed; close some programs and try again.": [
    "未执行：这台电脑现在不允许 Kestrune 再启动一个线程：运行的程序太多，或内存不足。没有显示或更改任何内容；请关闭一些程序后重试。",
    "未執行：這台電腦現在不允許 Kestrune 再啟動一個執行緒：執行的程式太多，或記憶體不足。沒有顯示或變更任何內容；請關閉一些程式後重試。",
  ],
  "did not happen: this computer would not check your password now, as it does after too many wrong passwords or while your account may not sign in. Nothing was shown or changed; wait a while and try again.": [
    "未执行：这台电脑现在不肯检查你的密码；密码输错次数过多，或你的账户此时不能登录时，就会这样。没有显示或更改任何内容；请稍等一会儿再试。",
    "未執行：這台電腦現在不肯檢查你的密碼；密碼輸錯次數過多，或你的帳戶此時不能登入時，就會這樣。沒有顯示或變更任何內容；請稍等一會兒再試。",
  ],
  "No archive was written: this computer would not check your password now, as it does after too many wrong passwords or while your account may not sign in. Wait a while and try again.": [
    "未写入归档：这台电脑现在不肯检查你的密码；密码输错次数过多，或你的账户此时不能登录时，就会这样。请稍等一会儿再试。",
    "未寫入封存檔：這台電腦現在不肯檢查你的密碼；密碼輸錯次數過多，或你的帳戶此時不能登入時，就會這樣。請稍等一會兒再試。",
  ],
};
