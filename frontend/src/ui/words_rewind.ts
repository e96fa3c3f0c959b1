// What a rewind's preview says of each file, how a reject of a hunk that did not
// apply ended, and where a slash command comes from, in the desktop languages; merged
// into the table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const REWIND_WORDS: Catalogue = {
  "Write back {path}": ["写回 {path}", "寫回 {path}"],
  "Delete {path}": ["删除 {path}", "刪除 {path}"],
  "{does} ({conflict})": ["{does}（{conflict}）", "{does}（{conflict}）"],
  "created since": ["之后新建", "之後新建"],
  "changed since": ["之后已修改", "之後已修改"],
  "deleted since": ["之后已删除", "之後已刪除"],
  "its state since is unknown": ["之后的状态未知", "之後的狀態未知"],
  refused: ["被拒绝", "被拒絕"],
  incomplete: ["未完成", "未完成"],
  "left needing recovery": ["需要恢复", "需要復原"],
  "built-in": ["内置", "內建"],
  skill: ["skill", "skill"],
  custom: ["自定义", "自訂"],
  "MCP prompt": ["MCP 提示", "MCP 提示"],
};
