// The knowledge pages' backups, migration and context-dispatch texts, and the project
// lines of protected items and conflicts, in the desktop languages; merged into the
// table of settings/words.ts, which t() and the knowledge pages' kt() read.
import type { Catalogue } from "./settings/words";

export const T238_WORDS: Catalogue = {
  // Backups and saved memories.
  "Backups and saved memories": ["备份与已保存的记忆", "備份與已儲存的記憶"],
  "Export a backup…": ["导出备份…", "匯出備份…"],
  "Restore a backup…": ["恢复备份…", "還原備份…"],
  "The knowledge backup was written to {path}.": ["知识库备份已写入 {path}。", "知識庫備份已寫入 {path}。"],
  "No file was chosen; nothing was restored.": ["没有选择文件；未恢复任何内容。", "沒有選擇檔案；未還原任何內容。"],
  "Restored 1 object; {skipped} already here.": ["已恢复 1 个对象；{skipped} 个已存在。", "已還原 1 個物件；{skipped} 個已存在。"],
  "Restored {n} objects; {skipped} already here.": ["已恢复 {n} 个对象；{skipped} 个已存在。", "已還原 {n} 個物件；{skipped} 個已存在。"],
  "Find saved memories": ["查找已保存的记忆", "尋找已儲存的記憶"],
  "There are no saved memories for this workspace.": ["此工作区没有已保存的记忆。", "此工作區沒有已儲存的記憶。"],
  "1 saved memory, {fresh} not yet in knowledge.": ["1 条已保存的记忆，其中 {fresh} 条尚未进入知识库。", "1 則已儲存的記憶，其中 {fresh} 則尚未進入知識庫。"],
  "{n} saved memories, {fresh} not yet in knowledge.": ["{n} 条已保存的记忆，其中 {fresh} 条尚未进入知识库。", "{n} 則已儲存的記憶，其中 {fresh} 則尚未進入知識庫。"],
  "In knowledge: {name}": ["已在知识库：{name}", "已在知識庫：{name}"],
  "Not yet: {name}": ["尚未进入：{name}", "尚未進入：{name}"],
  "Copy them for review": ["复制以供审阅", "複製以供審閱"],
  "1 memory was copied for review; {skipped} already in knowledge.": [
    "已复制 1 条记忆以供审阅；{skipped} 条已在知识库中。",
    "已複製 1 則記憶以供審閱；{skipped} 則已在知識庫中。",
  ],
  "{n} memories were copied for review; {skipped} already in knowledge.": [
    "已复制 {n} 条记忆以供审阅；{skipped} 条已在知识库中。",
    "已複製 {n} 則記憶以供審閱；{skipped} 則已在知識庫中。",
  ],
  "Make the copy knowledge": ["将这份副本纳入知识库", "將這份副本納入知識庫"],
  "Make the {n} copies knowledge": ["将这 {n} 份副本纳入知识库", "將這 {n} 份副本納入知識庫"],
  "1 saved memory is now knowledge.": ["1 条已保存的记忆已纳入知识库。", "1 則已儲存的記憶已納入知識庫。"],
  "{n} saved memories are now knowledge.": ["{n} 条已保存的记忆已纳入知识库。", "{n} 則已儲存的記憶已納入知識庫。"],
  found: ["已找到", "已找到"],
  "copied, waiting for your word": ["已复制，等待你确认", "已複製，等待你確認"],
  "being compared with knowledge": ["正在与知识库核对", "正在與知識庫核對"],
  "being made knowledge": ["正在纳入知识库", "正在納入知識庫"],
  "now knowledge": ["已纳入知识库", "已納入知識庫"],
  "not copied: it failed": ["未复制：操作失败", "未複製：操作失敗"],
  "{name} ({phase})": ["{name}（{phase}）", "{name}（{phase}）"],
  // Knowledge for this turn.
  "Assemble": ["汇集", "彙集"],
  "Assemble again": ["重新汇集", "重新彙集"],
  "Use knowledge for this turn": ["在本轮使用知识", "在本輪使用知識"],
  "Sent as your next message; the answer's citations are recorded when it ends.": [
    "已作为你的下一条消息发送；回答结束时会记录它引用的内容。",
    "已作為你的下一則訊息傳送；回答結束時會記錄它引用的內容。",
  ],
  "This prepared context was already used up ({reason}); assemble it again to send.": [
    "这份准备好的上下文已经用过（{reason}）；请重新汇集后再发送。",
    "這份準備好的上下文已經用過（{reason}）；請重新彙集後再傳送。",
  ],
  "Not sent: {reason}": ["未发送：{reason}", "未傳送：{reason}"],
  "The message was not sent: text holding secrets (keys, passwords, tokens) can only be sent after you confirm it in the dialog that names the model, and only while protected knowledge is ready and its model-send policy is “ask every time”.": [
    "消息未发送：含有秘密（密钥、密码、令牌）的文本只有在你于列出模型的对话框中确认后才能发送，并且仅在受保护知识已就绪、其发送给模型的策略为“每次询问”时可以发送。",
    "訊息未傳送：含有秘密（金鑰、密碼、權杖）的文字只有在你於列出模型的對話框中確認後才能傳送，並且僅在受保護知識已就緒、其傳送給模型的策略為「每次詢問」時可以傳送。",
  ],
  "Nothing in knowledge matches this request; there is nothing to send.": [
    "知识库中没有与此请求相符的内容；没有可发送的内容。",
    "知識庫中沒有與此請求相符的內容；沒有可傳送的內容。",
  ],
  "Sources: {sources}": ["来源：{sources}", "來源：{sources}"],
  "Said by: {roles}": ["说话者：{roles}", "說話者：{roles}"],
  "Tokens used: {used} of {max}": ["已用 token：{used} / {max}", "已用 token：{used} / {max}"],
  "Message shown in the transcript": ["在对话记录中显示的消息", "在對話記錄中顯示的訊息"],
  "Prepare": ["准备", "準備"],
  "Your message ": ["你的消息 ", "你的訊息 "],
  "Shown in the transcript:": ["在对话记录中显示为：", "在對話記錄中顯示為："],
  "Exactly what the model will receive:": ["模型将收到的完整内容：", "模型將收到的完整內容："],
  "Refused: {reason}": ["已拒绝：{reason}", "已拒絕：{reason}"],
  "Allowed (decision {id})": ["已允许（决定 {id}）", "已允許（決定 {id}）"],
  "The answer cited 1 knowledge block; recorded.": ["回答引用了 1 个知识块；已记录。", "回答引用了 1 個知識區塊；已記錄。"],
  "The answer cited {n} knowledge blocks; recorded.": ["回答引用了 {n} 个知识块；已记录。", "回答引用了 {n} 個知識區塊；已記錄。"],
  // The knowledge library and protected items.
  "Account: {account} · Tags: {tags}": ["账号：{account} · 标签：{tags}", "帳號：{account} · 標籤：{tags}"],
  "Projects: {names}": ["项目：{names}", "專案：{names}"],
  "a project whose folder is not known on this computer": ["一个在这台电脑上找不到文件夹的项目", "一個在這台電腦上找不到資料夾的專案"],
  "← Back": ["← 返回", "← 返回"],
  "Knowledge library": ["知识库", "知識庫"],
  "Waiting for the knowledge service…": ["正在等待知识服务…", "正在等待知識服務…"],
  "The knowledge library cannot be shown: {reason}": ["无法显示知识库：{reason}", "無法顯示知識庫：{reason}"],
};
