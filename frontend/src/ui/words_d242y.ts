// The protected knowledge's words for an action a full disk stopped.
import type { Catalogue } from "./settings/words";

export const D242Y_WORDS: Catalogue = {
  "did not happen: the disk is full, so nothing could be kept and nothing was changed. Free some space, then try again.": [
    "未执行：磁盘已满，无法保存任何内容，也没有更改任何内容。请释放一些空间后再试。",
    "未執行：磁碟已滿，無法儲存任何內容，也沒有變更任何內容。請釋放一些空間後再試。",
  ],
};
