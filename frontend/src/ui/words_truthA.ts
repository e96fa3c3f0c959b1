// Texts of the overview's, the snapshots' and the settings pages' truthful parts, in
// the desktop languages, merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const TRUTH_A_WORDS: Catalogue = {
  "Sessions worked in": ["有运行的会话", "有執行的工作階段"],
  Turns: ["轮次", "輪次"],
  "Longest turn": ["最长一轮", "最長一輪"],
  "Custom commands": ["自定义命令", "自訂命令"],
  "No custom commands. A Markdown file in a commands folder becomes one; reload the commands after adding it.": [
    "没有自定义命令。命令文件夹中的 Markdown 文件即成为一个命令；添加后请重新载入命令。",
    "沒有自訂命令。命令資料夾中的 Markdown 檔案即成為一個命令；新增後請重新載入命令。",
  ],
  "No skill folder exists yet.": ["尚无 skill 文件夹。", "尚無 skill 資料夾。"],
  "1 more place is searched once it exists": ["另有 1 个位置，创建后即会搜索", "另有 1 個位置，建立後即會搜尋"],
  "{n} more places are searched once they exist": ["另有 {n} 个位置，创建后即会搜索", "另有 {n} 個位置，建立後即會搜尋"],
  "Showing the restored appearance": ["显示恢复的外观", "顯示還原的外觀"],
};
