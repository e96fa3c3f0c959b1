// Knowledge offered for the next message straight from the composer or a search
// result, and the other knowledge texts mended beside it; merged into the table of
// settings/words.ts.
import type { Catalogue } from "./settings/words";

export const H240_WORDS: Catalogue = {
  "Use my knowledge": ["使用我的知识", "使用我的知識"],
  "Find what your knowledge base holds for this message and show it before anything is sent": [
    "查找知识库中与这条消息相关的内容，并在发送之前先给你看",
    "查找知識庫中與這則訊息相關的內容，並在傳送之前先給你看",
  ],
  "Type your message first; the knowledge base is searched for its words.": [
    "请先输入你的消息；知识库会按其中的词语查找。",
    "請先輸入你的訊息；知識庫會依其中的詞語查找。",
  ],
  "Knowledge for your next message": ["用于下一条消息的知识", "用於下一則訊息的知識"],
  "What your knowledge base holds about these words is shown below. Nothing is sent until you press Send.": [
    "下面是知识库中与这些词语相关的内容。在你按下“发送”之前，不会发送任何内容。",
    "下面是知識庫中與這些詞語相關的內容。在你按下「傳送」之前，不會傳送任何內容。",
  ],
  "Only what “{name}” holds about your words is offered. Nothing is sent until you press Send.": [
    "只提供“{name}”中与你的词语相关的内容。在你按下“发送”之前，不会发送任何内容。",
    "只提供「{name}」中與你的詞語相關的內容。在你按下「傳送」之前，不會傳送任何內容。",
  ],
  "Finding knowledge…": ["正在查找知识…", "正在查找知識…"],
  "Finding knowledge for your message": ["为你的消息查找知识", "為你的訊息查找知識"],
  "Nothing in your knowledge base matches these words, so there is nothing to add. Send your message from the message box as usual.": [
    "知识库中没有与这些词语相符的内容，因此没有可添加的知识。请像平常一样在消息框中发送你的消息。",
    "知識庫中沒有與這些詞語相符的內容，因此沒有可加入的知識。請像平常一樣在訊息框中傳送你的訊息。",
  ],
  "Use in my next message": ["用于我的下一条消息", "用於我的下一則訊息"],
  "Show what this result holds for your next message; nothing is sent until you press Send": [
    "显示此结果中可用于下一条消息的内容；在你按下“发送”之前不会发送任何内容",
    "顯示此結果中可用於下一則訊息的內容；在你按下「傳送」之前不會傳送任何內容",
  ],
  "“{name}” was not saved: it holds a secret, such as a key, a token or a password, which knowledge may not keep.": [
    "“{name}”未保存：其中含有秘密（例如密钥、令牌或密码），知识库不能保存它。",
    "「{name}」未儲存：其中含有秘密（例如金鑰、權杖或密碼），知識庫不能儲存它。",
  ],
  "Keep the secret in protected knowledge and save the rest": [
    "把秘密存入受保护知识，其余内容照常保存",
    "把秘密存入受保護知識，其餘內容照常儲存",
  ],
  // A health check that could not finish.
  "The health check could not finish: a record of the knowledge base is damaged. Nothing was changed. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.": [
    "健康检查未能完成：知识库中有一条记录已损坏。没有做任何更改。请在“备份与已保存的记忆”中从备份恢复知识库，然后重新运行检查。",
    "健康檢查未能完成：知識庫中有一筆記錄已損壞。沒有做任何變更。請在「備份與已儲存的記憶」中從備份還原知識庫，然後重新執行檢查。",
  ],
  "The health check could not finish: Kestrune may not read or write a file of the knowledge base. Make sure the knowledge folder belongs to you and can be read and written, then run the check again.": [
    "健康检查未能完成：Kestrune 无权读取或写入知识库中的一个文件。请确认知识库文件夹属于你且可以读写，然后重新运行检查。",
    "健康檢查未能完成：Kestrune 無權讀取或寫入知識庫中的一個檔案。請確認知識庫資料夾屬於你且可以讀寫，然後重新執行檢查。",
  ],
  "The health check could not finish: the disk is full, so its report could not be kept. Free some space and run the check again.": [
    "健康检查未能完成：磁盘已满，无法保存检查报告。请释放一些空间，然后重新运行检查。",
    "健康檢查未能完成：磁碟已滿，無法儲存檢查報告。請釋出一些空間，然後重新執行檢查。",
  ],
  "The health check could not finish: the knowledge base can only be read just now, so its report could not be kept. Run the check again once it can be written.": [
    "健康检查未能完成：知识库目前只能读取，无法保存检查报告。等它可以写入后再重新运行检查。",
    "健康檢查未能完成：知識庫目前只能讀取，無法儲存檢查報告。等它可以寫入後再重新執行檢查。",
  ],
  "The health check could not finish: a deletion is not finished yet. Resume it under Unfinished deletions, then run the check again.": [
    "健康检查未能完成：有一项删除尚未完成。请在“未完成的删除”中继续它，然后重新运行检查。",
    "健康檢查未能完成：有一項刪除尚未完成。請在「未完成的刪除」中繼續它，然後重新執行檢查。",
  ],
  "The health check could not finish: a file of the knowledge base is missing. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.": [
    "健康检查未能完成：知识库缺少一个文件。请在“备份与已保存的记忆”中从备份恢复知识库，然后重新运行检查。",
    "健康檢查未能完成：知識庫缺少一個檔案。請在「備份與已儲存的記憶」中從備份還原知識庫，然後重新執行檢查。",
  ],
  "The health check could not finish. Nothing was changed. Run it again; if it fails again, the details say what the knowledge base reported.": [
    "健康检查未能完成。没有做任何更改。请重新运行；如果仍然失败，详细信息中有知识库报告的内容。",
    "健康檢查未能完成。沒有做任何變更。請重新執行；如果仍然失敗，詳細資訊中有知識庫回報的內容。",
  ],
  // A knowledge project named by its folder.
  "No project: knowledge for every project": ["无项目：适用于所有项目的知识", "無專案：適用於所有專案的知識"],
  "Project: {name}": ["项目：{name}", "專案：{name}"],
  "Project: a project whose folder is not known on this computer": [
    "项目：这台电脑上不知道其文件夹的项目",
    "專案：這台電腦上不知道其資料夾的專案",
  ],
  "Folder: {folder}": ["文件夹：{folder}", "資料夾：{folder}"],
  "Identity: {id}": ["标识：{id}", "識別碼：{id}"],
  // A locked keyring asked to unlock.
  "Unlock the keyring and try again": ["解锁密钥环后重试", "解鎖金鑰圈後重試"],
  "The keyring is still locked: its window asking for the keyring's password was closed or could not be shown. Unlock “Login” in Passwords and Keys, then try again.": [
    "密钥环仍处于锁定状态：询问密钥环密码的窗口已被关闭或无法显示。请在“密码和密钥”中解锁“登录”，然后重试。",
    "金鑰圈仍處於鎖定狀態：詢問金鑰圈密碼的視窗已被關閉或無法顯示。請在「密碼和金鑰」中解鎖「登入」，然後重試。",
  ],
};
