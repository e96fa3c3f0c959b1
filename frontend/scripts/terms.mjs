import { readFileSync } from "node:fs";
import { join } from "node:path";

// The program's key terms, one word each in each Chinese script, and the other words a
// translator reaches for first. A person who met "回退" on one button and "倒回" on the
// next would take them for two things, so any text of that script holding one of the
// other words is a fault, wherever it stands: a new text cannot bring one back, whether
// or not anybody thought to list it here.
//
// A word the message catalogue's first texts fixed stays ("计划模式" and "計劃模式" for
// plan mode, "会话" for a session, "命令" for a command in both scripts); elsewhere it
// is the word most of the texts used. Only words that never mean something else of the
// program's own are listed as the others: "對話" is a conversation and "主題" a theme,
// so neither can stand for a session or a topic here.
//
// A term with its English words is also read the other way round, so that a word
// nobody listed is caught too: every text whose English form names the thing (outside
// what stays as written: a placeholder, a name in quotes or backticks, a slash command,
// a key such as plan_mode_read_only_commands) says it with the term's word in each
// Chinese form. Terms whose English word has other senses in the texts ("plan", "tab"
// for a key, "default" as an adjective, "approve" said as 批准 in the bots' replies), or
// that the English of the system's own errors uses where the Chinese rightly says what
// failed without it ("workspace rewind recovery" is 回退的恢复记录), carry none.
//
// [the thing, its Simplified word, the others, its Traditional word, the others, its English words]
export const TERMS = [
  ["session", "会话", [], "工作階段", ["會話"]],
  ["rewind", "回退", ["倒回", "回溯"], "回退", ["倒回", "回溯"]],
  ["checkpoint", "检查点", ["还原点", "存档点"], "檢查點", ["還原點", "存檔點"]],
  ["workspace", "工作区", ["工作空间"], "工作區", ["工作空間"]],
  // Skills, hooks and plugin packages are said as the message catalogue's own Chinese
  // texts say them, in both scripts ("管理 skills", "列出生效的 hooks", "管理插件包"):
  // the command descriptions sit beside the settings pages that name the same things.
  ["skill", "skill", ["技能"], "skill", ["技能"], /\bskills?\b/i],
  ["hook", "hooks", ["钩子", "挂钩"], "hooks", ["鉤子", "掛鉤", "鉤點"], /\bhooks?\b/i],
  // An MCP server's entry of [[plugins]] is an MCP server to a person, as the texts of
  // the MCP servers call it, so that "插件" alone names nothing of its own.
  ["plugin package", "插件包", ["外挂", "插件套件"], "插件包", ["外掛", "插件套件"], /\bplugin packages?\b/i],
  ["approval", "审批", ["核准"], "核准", ["審批", "批准"]],
  ["plan, plan mode", "计划", [], "計劃", ["計畫"]],
  ["sandbox", "沙箱", ["沙盒"], "沙箱", ["沙盒"]],
  ["vault", "保险库", ["保管库"], "保險庫", ["保管庫", "金庫"]],
  ["agent", "代理", ["智能体"], "代理", ["智能體", "智慧體"]],
  ["tab", "标签页", ["选项卡"], "分頁", ["標籤頁", "頁籤"]],
  ["trash", "回收站", ["垃圾桶"], "垃圾桶", ["回收站", "資源回收筒"]],
  ["settings", "设置", ["设定"], "設定", ["設置"]],
  ["server", "服务器", [], "伺服器", ["服務器"]],
  ["default", "默认", [], "預設", ["默認"]],
  // A program the shell or a hook runs, a slash command, a bot's command: one thing to
  // a person. "指令" is an instruction, which no text names.
  ["command", "命令", ["指令"], "命令", ["指令"], /\b(?:sub)?commands?\b/i],
];

// The only words a Chinese text writes in Latin letters for a thing of the program's
// own, as the message catalogue's Chinese texts write them: "skill" for one skill and
// "skills" for several ("新建一个 skill", "管理 skills"), and "hooks" however many
// ("信任本项目的 hooks"). Any other spelling of them in a Chinese text ("hook",
// "Skills", "plugin") is English left untranslated.
export const LATIN_TERMS = ["skill", "skills", "hooks"];
const LATIN_TERM_KIN = /^(?:skills?|hooks?|plugins?|packages?)$/i;

// What of an English form stays as written in every language, so that it names no
// thing of its own: placeholders ({name}, %s, %q), text in quotes or backticks, slash
// and bang commands, and keys and names joined with "_", "-" or ".".
function ownWordsOf(en) {
  return en
    .replace(/\{\w+\}|%[-+# 0-9.]*[a-zA-Z]/g, " ")
    .replace(/`[^`]*`|"[^"]*"|“[^”]*”|「[^」]*」|‘[^’]*’|'[^'\s][^']*[^'\s]'/g, " ")
    .replace(/\[\[[\w.]+\]\]/g, " ")
    .replace(/[/!][\w-]+/g, " ")
    .replace(/\b\w+(?:[_.-]\w+)+\b/g, " ");
}

// rows: [where, English form, Simplified form, Traditional form]. Each form holding
// another word for a key term, and each form of a text whose English names a term
// without the term's word, gives a fault naming the word to use.
export function termFaults(rows) {
  const faults = [];
  for (const [where, enForm, zhForm, twForm] of rows) {
    const [en, zh, tw] = [enForm, zhForm, twForm].map((form) => (typeof form === "string" ? form : ""));
    const own = ownWordsOf(en);
    for (const [script, form, column] of [
      ["Simplified", zh, 1],
      ["Traditional", tw, 3],
    ]) {
      // A form that left English in place is told as that alone: whether it also says
      // a term's word is no news then.
      const latin = (ownWordsOf(form).match(/[A-Za-z]+/g) ?? []).find((w) => LATIN_TERM_KIN.test(w) && !LATIN_TERMS.includes(w));
      if (latin) {
        faults.push(`${where}: the ${script} form writes "${latin}", which a Chinese text writes only as ${LATIN_TERMS.map((w) => `"${w}"`).join(", ")}: ${JSON.stringify(form)}`);
        continue;
      }
      // A space stands between them and the Chinese beside them, as in "管理 skills".
      const close = form.match(/\p{Script=Han}(?:skills?|hooks)\b|\b(?:skills?|hooks)\p{Script=Han}/u);
      if (close) faults.push(`${where}: the ${script} form writes "${close[0]}" with no space between the Chinese and the Latin word: ${JSON.stringify(form)}`);
      if (untranslated(en, form)) {
        faults.push(`${where}: the ${script} form is the English one, untranslated: ${JSON.stringify(form)}`);
        continue;
      }
      for (const term of TERMS) {
        const [thing, word, others, english] = [term[0], term[column], term[column + 1], term[5]];
        const other = others.find((o) => form.includes(o));
        if (other) faults.push(`${where}: the ${script} form says "${other}" for ${thing}, which the program calls "${word}": ${JSON.stringify(form)}`);
        else if (english?.test(own) && form && !form.includes(word))
          faults.push(`${where}: ${JSON.stringify(en)} names ${thing}, which the ${script} form does not call "${word}": ${JSON.stringify(form)}`);
      }
    }
  }
  return faults;
}

// A Chinese form that is its English form word for word, where that says more than a
// name (two words, or one in lower case) besides the terms kept in Latin letters, was
// never translated.
function untranslated(en, form) {
  if (form !== en) return false;
  const words = (ownWordsOf(en).match(/[A-Za-z]{2,}/g) ?? []).filter((w) => !LATIN_TERMS.includes(w));
  return words.length > 1 || words.some((w) => /^[a-z]/.test(w));
}

// The back end's texts a person reads, as [where, English, Simplified, Traditional]:
// the shown texts' entries (src/i18n/shown_texts.h) and the message catalogue's three
// tables, read as the compiler reads their string literals.
export function backEndRows(i18n) {
  // A literal JSON cannot read (an octal or \x escape) is kept as written: its words are
  // still there to find.
  const literal = (body) => {
    try {
      return JSON.parse(`"${body.replace(/\\'/g, "'").replace(/\\\?/g, "?")}"`);
    } catch {
      return body;
    }
  };
  const literals = (code) => [...code.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => literal(m[1])).join("");
  const rows = [];
  const shown = readFileSync(join(i18n, "shown_texts.h"), "utf8").replace(/\\\n/g, "\n").replace(/\/\*[\s\S]*?\*\//g, "");
  const form = String.raw`((?:\s*"(?:[^"\\\n]|\\.)*")+)`;
  for (const m of shown.matchAll(new RegExp(String.raw`\bX\((\w+),${form},${form},${form}\s*\)`, "g")))
    rows.push([`src/i18n/shown_texts.h ${m[1]}`, literals(m[2]), literals(m[3]), literals(m[4])]);
  // An entry written in a way this reading misses would go unchecked: say so instead.
  const entries = [...shown.matchAll(/\bX\(\w+,/g)].length;
  if (entries !== rows.length) throw new Error(`read ${rows.length} of the ${entries} entries of src/i18n/shown_texts.h`);
  const table = (file) =>
    new Map([...readFileSync(join(i18n, file), "utf8").matchAll(/\bm\.(\w+) =((?:\s*"(?:[^"\\\n]|\\.)*")+);/g)].map((m) => [m[1], literals(m[2])]));
  const en = table("catalogue_en.cpp");
  const zh = table("catalogue_zh.cpp");
  const tw = table("catalogue_tw.cpp");
  for (const field of new Set([...zh.keys(), ...tw.keys()]))
    rows.push([`src/i18n message ${field}`, en.get(field) ?? "", zh.get(field) ?? "", tw.get(field) ?? ""]);
  return rows;
}
