// The scheduled prompts page's texts in the desktop languages; merged into the table
// of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const SCHEDULED_WORDS: Catalogue = {
  "Scheduled prompts": ["定时提示词", "定時提示詞"],
  "Scheduled prompts start once you are signed in.": ["登录后定时提示词才会开始运行。", "登入後定時提示詞才會開始執行。"],
  "Add a scheduled prompt": ["添加定时提示词", "新增定時提示詞"],
  "Read the list again": ["重新读取列表", "重新讀取清單"],
  "After editing heartbeat-tasks.json by hand": ["手动编辑 heartbeat-tasks.json 之后", "手動編輯 heartbeat-tasks.json 之後"],
  "Prompts the agent runs by itself on a timetable, each in a background tab of its own conversation.": [
    "代理按时间表自行运行的提示词，每个都在自己会话的后台标签页中运行。",
    "代理按時間表自行執行的提示詞，每個都在自己工作階段的背景分頁中執行。",
  ],
  "No scheduled prompts yet.": ["还没有定时提示词。", "還沒有定時提示詞。"],
  "The run at {when} could not start: its project folder {folder} is gone. Choose another folder with “{change}”, or delete this prompt.": [
    "{when} 的运行未能开始：它的项目文件夹 {folder} 已不存在。请用“{change}”选择另一个文件夹，或删除这个提示词。",
    "{when} 的執行未能開始：它的專案資料夾 {folder} 已不存在。請用「{change}」選擇另一個資料夾，或刪除這個提示詞。",
  ],
  "The run at {when} could not start: its tab could not be opened. It tries again at its next time.": [
    "{when} 的运行未能开始：无法打开它的标签页。到下次运行时间会再试。",
    "{when} 的執行未能開始：無法開啟它的分頁。到下次執行時間會再試。",
  ],
  "In the project folder {name}": ["在项目文件夹 {name} 中", "在專案資料夾 {name} 中"],
  "In a global conversation": ["在全局会话中", "在全域工作階段中"],
  On: ["开启", "開啟"],
  "Last ran: {when}": ["上次运行：{when}", "上次執行：{when}"],
  never: ["从未", "從未"],
  "Next run: {when}": ["下次运行：{when}", "下次執行：{when}"],
  "Run now": ["立即运行", "立即執行"],
  Change: ["更改", "變更"],
  // Why a timing typed by hand cannot be read, as the scheduler says it.
  "time: invalid duration {text}": ["时长 {text} 无效", "時長 {text} 無效"],
  "time: missing unit in duration {text}": ["时长 {text} 缺少单位", "時長 {text} 缺少單位"],
  "time: unknown unit {unit} in duration {text}": ["时长 {text} 中的单位 {unit} 无法识别", "時長 {text} 中的單位 {unit} 無法識別"],
};
