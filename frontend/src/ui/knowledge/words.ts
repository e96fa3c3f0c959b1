// The knowledge pages' texts in the desktop languages: English text → [Simplified,
// Traditional]. A text without an entry shows in English. Counts go through counted(),
// which picks the form that fits the number in each language: English has one form
// for 1 and another for the rest, Chinese has one form for every number.
import { onLanguage, quietly, sayingToWrite, t, valuesAgain, windowLanguage } from "../settings/words";

type Catalogue = Record<string, [string, string]>;

// Read by the build's check of the catalogues as well as here.
export const KNOWLEDGE_WORDS: Catalogue = {
  // What a save says.
  "Saved “{name}” to knowledge.": ["已将“{name}”保存到知识库。", "已將「{name}」儲存到知識庫。"],
  "“{name}” is already in knowledge; nothing new was saved.": [
    "“{name}”已在知识库中；没有保存新的内容。",
    "「{name}」已在知識庫中；沒有儲存新的內容。",
  ],
  "1 secret was moved to protected knowledge.": ["{n} 个秘密已移入受保护知识。", "{n} 個秘密已移入受保護知識。"],
  "{n} secrets were moved to protected knowledge.": ["{n} 个秘密已移入受保护知识。", "{n} 個秘密已移入受保護知識。"],
  Details: ["详细信息", "詳細資訊"],
  // The store's ids under "Details", each after what it names.
  "source: {id}": ["来源：{id}", "來源：{id}"],
  "knowledge item: {id}": ["知识条目：{id}", "知識條目：{id}"],
  "wiki page: {id}": ["Wiki 页面：{id}", "Wiki 頁面：{id}"],
  "protected item: {id}": ["受保护条目：{id}", "受保護條目：{id}"],
  "this conversation": ["此对话", "此對話"],
  "your message": ["你的消息", "你的訊息"],
  "the answer": ["回答", "回答"],
  // What an addition of files says.
  "1 file was added to knowledge.": ["{n} 个文件已添加到知识库。", "{n} 個檔案已新增到知識庫。"],
  "{n} files were added to knowledge.": ["{n} 个文件已添加到知识库。", "{n} 個檔案已新增到知識庫。"],
  "a file": ["一个文件", "一個檔案"],
  "it was in knowledge already": ["它已在知识库中", "它已在知識庫中"],
  "its text was read": ["已读取其文本", "已讀取其文字"],
  "only part of its text could be read": ["只能读取其部分文本", "只能讀取其部分文字"],
  "it waits for a model that can read it": ["它在等待能读取它的模型", "它在等待能讀取它的模型"],
  "its text cannot be read reliably": ["无法可靠地读取其文本", "無法可靠地讀取其文字"],
  "its text is unavailable": ["其文本不可用", "其文字無法使用"],
  "its text is partial": ["其文本不完整", "其文字不完整"],
  "{address} is already in knowledge.": ["{address} 已在知识库中。", "{address} 已在知識庫中。"],
  "{address} was added to knowledge.": ["{address} 已添加到知识库。", "{address} 已新增到知識庫。"],
  // What is saved but not organised yet.
  "1 saved source is not organised yet: search finds only what organising has made into knowledge items and wiki pages.": [
    "有 {n} 个已保存的来源尚未整理：搜索只能找到整理后形成的知识条目和 Wiki 页面。",
    "有 {n} 個已儲存的來源尚未整理：搜尋只能找到整理後形成的知識條目和 Wiki 頁面。",
  ],
  "{n} saved sources are not organised yet: search finds only what organising has made into knowledge items and wiki pages.": [
    "有 {n} 个已保存的来源尚未整理：搜索只能找到整理后形成的知识条目和 Wiki 页面。",
    "有 {n} 個已儲存的來源尚未整理：搜尋只能找到整理後形成的知識條目和 Wiki 頁面。",
  ],
  "Organise it now": ["立即整理", "立即整理"],
  "The knowledge library holds {items} and {pages}.": ["知识库包含 {items}和 {pages}。", "知識庫包含 {items}和 {pages}。"],
  "1 item": ["{n} 个条目", "{n} 個條目"],
  "{n} items": ["{n} 个条目", "{n} 個條目"],
  "1 wiki page": ["{n} 个 Wiki 页面", "{n} 個 Wiki 頁面"],
  "{n} wiki pages": ["{n} 个 Wiki 页面", "{n} 個 Wiki 頁面"],
  "1 saved source of it is not organised yet.": ["其中有 {n} 个已保存的来源尚未整理。", "其中有 {n} 個已儲存的來源尚未整理。"],
  "{n} saved sources of it are not organised yet.": ["其中有 {n} 个已保存的来源尚未整理。", "其中有 {n} 個已儲存的來源尚未整理。"],
  "1 without a title": ["{n} 个无标题", "{n} 個無標題"],
  "{n} without a title": ["{n} 个无标题", "{n} 個無標題"],
  // What organising says.
  "Knowledge organised: {made}, {updated}.": ["知识已整理：{made}，{updated}。", "知識已整理：{made}，{updated}。"],
  "Knowledge organised: {made}, {updated}, {waiting}.": ["知识已整理：{made}，{updated}，{waiting}。", "知識已整理：{made}，{updated}，{waiting}。"],
  "1 wiki page made": ["新建 {n} 个 Wiki 页面", "新建 {n} 個 Wiki 頁面"],
  "{n} wiki pages made": ["新建 {n} 个 Wiki 页面", "新建 {n} 個 Wiki 頁面"],
  "1 updated": ["更新 {n} 个", "更新 {n} 個"],
  "{n} updated": ["更新 {n} 个", "更新 {n} 個"],
  "1 change waits for your review": ["{n} 项更改等待你审阅", "{n} 項變更等待你審閱"],
  "{n} changes wait for your review": ["{n} 项更改等待你审阅", "{n} 項變更等待你審閱"],
  "There is nothing new to organise: everything saved here has been organised already.": [
    "没有需要整理的新内容：这里保存的一切都已整理过。",
    "沒有需要整理的新內容：這裡儲存的一切都已整理過。",
  ],
  "Save a message, a conversation or a file to knowledge first, then organise it.": [
    "请先把消息、对话或文件保存到知识库，再进行整理。",
    "請先把訊息、對話或檔案儲存到知識庫，再進行整理。",
  ],
  // A proposal waiting for review.
  "Wiki page “{title}” written by a model": ["由模型撰写的 Wiki 页面“{title}”", "由模型撰寫的 Wiki 頁面「{title}」"],
  "It would make a new page.": ["它将新建一个页面。", "它將新建一個頁面。"],
  "It would change the page “{title}”.": ["它将更改页面“{title}”。", "它將變更頁面「{title}」。"],
  "Changes to the current page": ["对当前页面的更改", "對目前頁面的變更"],
  "The proposed text is the same as the current page.": ["提议的文本与当前页面相同。", "提議的文字與目前頁面相同。"],
  "The current page cannot be read now ({why}).": ["现在无法读取当前页面（{why}）。", "現在無法讀取目前頁面（{why}）。"],
  // The library's events.
  Saved: ["已保存", "已儲存"],
  Organised: ["已整理", "已整理"],
  "A model wrote a wiki page": ["模型撰写了一个 Wiki 页面", "模型撰寫了一個 Wiki 頁面"],
  "Edited by you": ["由你编辑", "由你編輯"],
  Searched: ["已搜索", "已搜尋"],
  "Health check": ["健康检查", "健康檢查"],
  "Conflict settled": ["冲突已解决", "衝突已解決"],
  "Rules changed": ["规则已更改", "規則已變更"],
  "An organisation was withdrawn": ["一次整理已撤回", "一次整理已撤回"],
  "A proposed wiki page was rejected": ["一个提议的 Wiki 页面被拒绝", "一個提議的 Wiki 頁面被拒絕"],
  // The restore of a revision.
  "Restore revision {n}?": ["恢复到修订 {n}？", "還原到修訂 {n}？"],
  "The page will show the text of revision {n} again, as a new revision; the revisions in between stay in its history.": [
    "页面将重新显示修订 {n} 的文本，作为一个新的修订；中间的修订仍保留在历史中。",
    "頁面將重新顯示修訂 {n} 的文字，作為一個新的修訂；中間的修訂仍保留在歷史中。",
  ],
  "Restore": ["恢复", "還原"],
  "Cancel": ["取消", "取消"],
  "Restore this revision": ["恢复此修订", "還原此修訂"],
};

const WORDS = KNOWLEDGE_WORDS;

function entry(text: string): string {
  const lang = windowLanguage();
  if (lang === "en") return text;
  // The knowledge pages' later texts live in the page's one table.
  if (!Object.prototype.hasOwnProperty.call(WORDS, text)) return quietly(() => t(text));
  return lang === "zh" ? WORDS[text][0] : WORDS[text][1];
}

function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, key: string) => (key in values ? String(values[key]) : whole));
}

// A text in the window's language.
export function kt(text: string): string {
  const words = entry(text);
  sayingToWrite(words, () => kt(text));
  return words;
}

// A text with values in it; the values (titles, names, the back end's words) stay as
// they come, and those the page said from its catalogue for it (a count of items, an
// action's name) are said again with the text in the new language.
export function ktf(template: string, values: Record<string, string | number>): string {
  const words = fill(entry(template), values);
  const again = valuesAgain(values);
  sayingToWrite(words, () => ktf(template, again()));
  return words;
}

// n with the form of the text that fits it: one is the English text for 1, other the
// English text (with {n}) for every other number; each language's entry holds its own.
export function counted(n: number, one: string, other: string, values: Record<string, string | number> = {}): string {
  const words = fill(entry(n === 1 ? one : other), { ...values, n });
  const again = valuesAgain(values);
  sayingToWrite(words, () => counted(n, one, other, again()));
  return words;
}

// For parts of the knowledge pages made once with the page: a text node, or an
// attribute, that says text in the interface's language now and after each change of it.
export function followingText(text: string): Text {
  const node = document.createTextNode("");
  const put = () => (node.textContent = entry(text));
  put();
  onLanguage(put);
  return node;
}

export function followingAttribute<E extends Element>(el: E, name: string, text: string): E {
  const put = () => el.setAttribute(name, entry(text));
  put();
  onLanguage(put);
  return el;
}

// For a part of a view that may stay in the page across a change of language (a
// search hit's buttons, say): put() says its words now and again after each change,
// for as long as el is in the page; once el has left it, nothing is said again.
export function sayingWhileShown<E extends Element>(el: E, put: () => void): E {
  put();
  const off = onLanguage(() => {
    if (el.isConnected) put();
    else off();
  });
  return el;
}
