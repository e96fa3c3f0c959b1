// The skill store's and the command list's codes said by what they are (where a skill
// or a folder comes from, how a skill runs, what was found at a folder's path), in the
// desktop languages; merged into the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const SKILL_CODE_WORDS: Catalogue = {
  "built-in skill": ["内置 skill", "內建 skill"],
  "skill from an added folder": ["来自添加的文件夹的 skill", "來自新增的資料夾的 skill"],
  "runs in the conversation": ["在对话中运行", "在對話中執行"],
  "runs as a sub-agent": ["作为子代理运行", "作為子代理執行"],
  "folder for this project": ["此项目的文件夹", "此專案的資料夾"],
  "folder for all projects": ["适用于所有项目的文件夹", "適用於所有專案的資料夾"],
  "added folder": ["添加的文件夹", "新增的資料夾"],
  "does not exist": ["不存在", "不存在"],
  "not a folder": ["不是文件夹", "不是資料夾"],
  "cannot be read": ["无法读取", "無法讀取"],
};
