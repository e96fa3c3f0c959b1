// Words the back end keeps in fixed bytes inside records, because other records and
// later steps find them by those bytes (the title of a topic not named yet, the
// marks of a forked or recovered topic, the predicate of a claim made from a hand
// edit). The page shows each by what it is, in the interface's language; any other
// text, such as a title the user or the model wrote, stays as written.

export type StoredLanguage = "en" | "zh" | "zh-TW";

// The stored bytes → [English, Simplified, Traditional].
const STORED: Record<string, [string, string, string]> = {
  新的会话: ["New session", "新的会话", "新的工作階段"],
  分叉会话: ["Forked session", "分叉会话", "分叉工作階段"],
  恢复分支: ["Recovered branch", "恢复分支", "恢復分支"],
  Global: ["Global", "全局", "全域"],
  用户陈述: ["— in your words:", "用户陈述", "使用者陳述"],
  原文陈述: ["— in the source:", "原文陈述", "原文陳述"],
};

// Tags the program puts on what it files by itself (a captured conversation, a
// conversation kept in sync, an item moved from this machine's old store). Other
// records and searches match them by these bytes, so only their showing changes.
const TAGS: Record<string, [string, string, string]> = {
  会话收藏: ["saved conversation", "会话收藏", "對話收藏"],
  会话: ["conversation", "会话", "對話"],
  本机迁移: ["moved from this machine", "本机迁移", "本機遷移"],
};

// The marks a forked or recovered topic's title ends with.
const MARKS: Record<string, [string, string, string]> = {
  " · 分叉": [" · fork", " · 分叉", " · 分叉"],
  " · 恢复": [" · recovered", " · 恢复", " · 恢復"],
};

function pick(row: [string, string, string], lang: StoredLanguage): string {
  return lang === "zh" ? row[1] : lang === "zh-TW" ? row[2] : row[0];
}

// A stored word in the interface's language; a text that is none of them as it is.
export function storedWord(text: string, lang: StoredLanguage): string {
  return Object.prototype.hasOwnProperty.call(STORED, text) ? pick(STORED[text], lang) : text;
}

// A topic's title: the placeholder or fork title by what it is, and a title the user
// or the model wrote with only the program's mark at its end in the interface's language.
export function shownTitle(title: string, lang: StoredLanguage): string {
  if (Object.prototype.hasOwnProperty.call(STORED, title)) return pick(STORED[title], lang);
  for (const [mark, row] of Object.entries(MARKS))
    if (title.endsWith(mark) && title.length > mark.length) return shownTitle(title.slice(0, -mark.length), lang) + pick(row, lang);
  return title;
}

// A tag as shown: one the program files by itself in the interface's language, any
// other as written.
export function shownTag(tag: string, lang: StoredLanguage): string {
  return Object.prototype.hasOwnProperty.call(TAGS, tag) ? pick(TAGS[tag], lang) : tag;
}

// Tags typed back in a form that started from `stored`: a tag shown in the interface's
// language becomes the stored tag it stands for again, so saving a form changes no tag
// the person did not touch; any other tag is kept as typed. Each stored tag answers
// for one typed tag only, so a tag the user wrote that reads like the program's own
// (both shown alike) keeps its own bytes beside it.
export function storedTags(typed: readonly string[], stored: readonly string[], lang: StoredLanguage): string[] {
  const used = new Set<number>();
  return typed.map((t) => {
    const at = stored.findIndex((s, i) => !used.has(i) && shownTag(s, lang) === t);
    if (at < 0) return t;
    used.add(at);
    return stored[at] ?? t;
  });
}

// Every entry with its three forms, for the catalogue check.
export const STORED_ENTRIES: ReadonlyArray<readonly [string, readonly [string, string, string]]> = [
  ...Object.entries(STORED),
  ...Object.entries(MARKS),
  ...Object.entries(TAGS),
];
