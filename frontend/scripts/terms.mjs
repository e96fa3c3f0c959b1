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
  ["hook", "钩子", ["挂钩"], "鉤子", ["掛鉤", "鉤點"]],
  ["plugin", "插件", ["外挂"], "外掛", ["插件"]],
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

// Texts of the back end's message catalogue kept as its three tables were first given,
// with the other word each may hold: the Traditional description of /plugins says
// "插件包" as the Simplified one does.
const KEPT_AS_GIVEN = new Map([["src/i18n message CmdPlugins", ["插件"]]]);

// What of an English form stays as written in every language, so that it names no
// thing of its own: placeholders ({name}, %s, %q), text in quotes or backticks, slash
// and bang commands, and keys and names joined with "_", "-" or ".".
function ownWordsOf(en) {
  return en
    .replace(/\{\w+\}|%[-+# 0-9.]*[a-zA-Z]/g, " ")
    .replace(/`[^`]*`|"[^"]*"|“[^”]*”|‘[^’]*’|'[^'\s][^']*[^'\s]'/g, " ")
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
    for (const [thing, zhWord, zhOthers, twWord, twOthers, english] of TERMS) {
      const named = english?.test(own);
      for (const [script, form, word, others] of [
        ["Simplified", zh, zhWord, zhOthers],
        ["Traditional", tw, twWord, twOthers],
      ]) {
        const kept = KEPT_AS_GIVEN.get(where) ?? [];
        const other = others.find((o) => form.includes(o) && !kept.includes(o));
        if (other) faults.push(`${where}: the ${script} form says "${other}" for ${thing}, which the program calls "${word}": ${JSON.stringify(form)}`);
        else if (named && form && !form.includes(word))
          faults.push(`${where}: ${JSON.stringify(en)} names ${thing}, which the ${script} form does not call "${word}": ${JSON.stringify(form)}`);
      }
    }
  }
  return faults;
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
