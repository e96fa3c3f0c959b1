// What the page says while a part of it loaded on first use (the settings window's
// pages, the knowledge library, the QR code's encoder) is on its way, or when it could not be loaded, in the
// desktop languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const F243_WORDS: Catalogue = {
  "The settings pages cannot be loaded: {reason}": ["无法加载设置页面：{reason}", "無法載入設定頁面：{reason}"],
  "Loading the knowledge library…": ["正在加载知识库…", "正在載入知識庫…"],
  "The knowledge library cannot be loaded: {reason}": ["无法加载知识库：{reason}", "無法載入知識庫：{reason}"],
  "The QR code cannot be drawn: {reason}": ["无法绘制二维码：{reason}", "無法繪製 QR 碼：{reason}"],
};
