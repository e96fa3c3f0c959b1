// The scheduled prompts page's texts in the desktop languages; merged into the table
// of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const SCHEDULED_WORDS: Catalogue = {
  "Scheduled prompts": ["定时提示词", "定時提示詞"],
  "Scheduled prompts start once you are signed in.": ["登录后定时提示词才会开始运行。", "登入後定時提示詞才會開始執行。"],
};
