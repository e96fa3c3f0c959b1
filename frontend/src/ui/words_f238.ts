// The memory panel's suggestions said by what they are (the kind of memory, why it was
// suggested, where a skill goes), in the desktop languages; merged into the table of
// settings/words.ts.
import type { Catalogue } from "./settings/words";

export const F238_WORDS: Catalogue = {
  "about you": ["关于你", "關於你"],
  "how to work": ["工作方式", "工作方式"],
  "about the project": ["关于项目", "關於專案"],
  "a reference": ["参考资料", "參考資料"],
  "you asked to remember it": ["你要求记住", "你要求記住"],
  "a preference for later": ["以后的偏好", "以後的偏好"],
  "a lasting working rule": ["长期的工作规则", "長期的工作規則"],
  "a preference for every time": ["每次的偏好", "每次的偏好"],
  "a default you asked for": ["你要的默认做法", "你要的預設做法"],
  "something not to do": ["不要做的事", "不要做的事"],
  "your preference": ["你的偏好", "你的偏好"],
  "a lasting rule": ["长期规则", "長期規則"],
  "a project convention": ["项目约定", "專案約定"],
  "skill for all projects": ["适用于所有项目的 skill", "適用於所有專案的 skill"],
  "skill for this project": ["适用于此项目的 skill", "適用於此專案的 skill"],
};
