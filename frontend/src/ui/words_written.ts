// The page's texts that were written straight into the window or a file the person
// keeps: a tool result's card without its tool's name, the hint of a time field, a
// file that could not be read, and the headings and tool lines of an exported
// conversation; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

const C = "\u0004";

export const WRITTEN_WORDS: Catalogue = {
  tool: ["工具", "工具"],
  "HH:MM": ["时:分", "時:分"],
  "{what} could not be read": ["无法读取{what}", "無法讀取{what}"],
  // An exported conversation: its default file name, each side's heading, and a line
  // for each tool call with what it was about and how it failed.
  [`export file name${C}conversation`]: ["对话", "對話"],
  [`export heading${C}You`]: ["你", "你"],
  [`export heading${C}Assistant`]: ["助手", "助手"],
  "- Tool `{name}`": ["- 工具 `{name}`", "- 工具 `{name}`"],
  "- Tool `{name}`: {about}": ["- 工具 `{name}`：{about}", "- 工具 `{name}`：{about}"],
  "{line} — failed: {reason}": ["{line} — 失败：{reason}", "{line} — 失敗：{reason}"],
};
