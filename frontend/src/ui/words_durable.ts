// What the protected items panel says when the device owner's authentication was
// refused, in the desktop languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const DURABLE_WORDS: Catalogue = {
  "{what} did not happen: the password window was closed without a password. Nothing was shown or changed.": [
    "{what}未执行：密码窗口未输入密码就关闭了。没有显示或更改任何内容。",
    "{what}未執行：密碼視窗未輸入密碼就關閉了。沒有顯示或變更任何內容。",
  ],
  "Copying the value": ["复制值", "複製值"],
  "Deleting the item": ["删除条目", "刪除項目"],
  "Reading the access history": ["读取访问记录", "讀取存取記錄"],
  "Revealing the value": ["显示值", "顯示值"],
  "Saving the item": ["保存条目", "儲存項目"],
  "Starting protected knowledge": ["启动受保护知识", "啟動受保護知識"],
  "The search": ["搜索", "搜尋"],
  "Giving the item to the waiting tool": ["把条目交给等待的工具", "把項目交給等待的工具"],
};
