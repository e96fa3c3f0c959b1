// Texts of the scheduled prompts' runs as the list shows them, in the desktop
// languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const TRUTHB_WORDS: Catalogue = {
  "Running now.": ["正在运行。", "正在執行。"],
  "Waiting for your approval since {when}. It stops if nobody answers within {minutes} minutes.": [
    "自 {when} 起等待你的批准。若 {minutes} 分钟内无人回应，它将停止。",
    "自 {when} 起等待你的核准。若 {minutes} 分鐘內無人回應，它將停止。",
  ],
  "Waiting for your answer since {when}. It stops if nobody answers within {minutes} minutes.": [
    "自 {when} 起等待你的回答。若 {minutes} 分钟内无人回应，它将停止。",
    "自 {when} 起等待你的回答。若 {minutes} 分鐘內無人回應，它將停止。",
  ],
  "The last run finished at {when}.": ["上次运行于 {when} 完成。", "上次執行於 {when} 完成。"],
  "The last run failed at {when}; its conversation says why.": ["上次运行于 {when} 失败；原因见其会话。", "上次執行於 {when} 失敗；原因見其工作階段。"],
  "The last run was stopped at {when}.": ["上次运行于 {when} 被停止。", "上次執行於 {when} 被停止。"],
  "The last run was stopped at {when}: nobody answered it within {minutes} minutes.": [
    "上次运行于 {when} 被停止：{minutes} 分钟内无人回应。",
    "上次執行於 {when} 被停止：{minutes} 分鐘內無人回應。",
  ],
  "Open its tab to approve or deny": ["打开其标签页以批准或拒绝", "開啟其分頁以核准或拒絕"],
  "Open its tab to answer": ["打开其标签页以回答", "開啟其分頁以回答"],
  "Open its tab": ["打开其标签页", "開啟其分頁"],
  "“{title}” was sent; its conversation “Scheduled: {title}” is in the sidebar.": [
    "“{title}”已发送；其会话“定时：{title}”在侧栏中。",
    "「{title}」已傳送；其工作階段「定時：{title}」在側欄中。",
  ],
  "Opens the folder in place of the tab in view: this layout shows one tab at a time (the classic layout in Settings puts tabs side by side).": [
    "在当前标签页的位置打开该文件夹：此布局一次只显示一个标签页（在设置中选择经典布局可并排显示标签页）。",
    "在目前分頁的位置開啟該資料夾：此版面一次只顯示一個分頁（在設定中選擇經典版面可並排顯示分頁）。",
  ],
  "Opens the folder in a new tab.": ["在新标签页中打开该文件夹。", "在新分頁中開啟該資料夾。"],
};
