// What the page says when the window loaded it again because its renderer had ended.
import type { Catalogue } from "./settings/words";

export const VIEW_RELOADED_WORDS: Catalogue = {
  "The window's view had stopped and was loaded again. Nothing of your work was lost.": [
    "窗口的视图曾停止运行，已重新加载。你的工作没有任何丢失。",
    "視窗的檢視曾停止運作，已重新載入。你的工作沒有任何遺失。",
  ],
};
