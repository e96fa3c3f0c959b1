// The scheduled prompts page's words for a save that another change came before.
import type { Catalogue } from "./settings/words";

export const S242_WORDS: Catalogue = {
  "“{title}” was changed elsewhere (in another Kestrune window or in its file) after this page read it, so your change was not saved. The list now shows it as it is; your change is still in the form: save again to put it over theirs.": [
    "“{title}”在本页读取之后已在别处（另一个 Kestrune 窗口或其文件中）被更改，因此您的更改没有保存。列表现在显示它的当前内容；您的更改仍在表单中：再次保存即可用您的更改覆盖。",
    "「{title}」在本頁讀取之後已在別處（另一個 Kestrune 視窗或其檔案中）被變更，因此您的變更沒有儲存。清單現在顯示它的目前內容；您的變更仍在表單中：再次儲存即可用您的變更覆蓋。",
  ],
  "“{title}” was changed elsewhere (in another Kestrune window or in its file) after this page read it, so it was not changed here. The list now shows it as it is: make your change again if you still want it.": [
    "“{title}”在本页读取之后已在别处（另一个 Kestrune 窗口或其文件中）被更改，因此这里没有更改它。列表现在显示它的当前内容：如仍需要，请再做一次更改。",
    "「{title}」在本頁讀取之後已在別處（另一個 Kestrune 視窗或其檔案中）被變更，因此這裡沒有變更它。清單現在顯示它的目前內容：如仍需要，請再做一次變更。",
  ],
  "The scheduled prompts kept changing elsewhere while this page saved, so your change was not saved. The list now shows them as they are: try again.": [
    "本页保存时定时提示词在别处不断被更改，因此您的更改没有保存。列表现在显示它们的当前内容：请重试。",
    "本頁儲存時排程提示詞在別處不斷被變更，因此您的變更沒有儲存。清單現在顯示它們的目前內容：請重試。",
  ],
};
