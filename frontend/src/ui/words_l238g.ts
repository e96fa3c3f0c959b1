// The knowledge panel's words for a send refused because the tab's turn runs; merged
// into the table of settings/words.ts, which `t()` reads.
import type { Catalogue } from "./settings/words";

export const L238G_WORDS: Catalogue = {
  "Not sent, because this tab's turn is still running ({reason}). When it ends, assemble the context again to send it.": [
    "未发送，因为此标签页的回合仍在进行（{reason}）。回合结束后，请重新组装上下文再发送。",
    "未傳送，因為此分頁的回合仍在進行（{reason}）。回合結束後，請重新組裝上下文再傳送。",
  ],
};
