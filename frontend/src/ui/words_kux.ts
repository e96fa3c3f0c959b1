// The vault's texts a person reads when an action is refused for something they can
// mend, the items' policies in words, and the copy and the locked list; merged into
// the table of settings/words.ts.
import type { Catalogue } from "./settings/words";

export const KUX_WORDS: Catalogue = {
  "did not happen: the password you typed was not accepted. It must be the password you log in to this computer with. Nothing was changed; try again to be asked once more.": [
    "未执行：你输入的密码未被接受。它必须是你登录这台电脑时使用的密码。没有做任何更改；再试一次即可重新输入。",
    "未執行：你輸入的密碼未被接受。它必須是你登入這台電腦時使用的密碼。沒有做任何變更；再試一次即可重新輸入。",
  ],
  "Nothing was imported: the archive does not open with this passphrase. Type the passphrase it was sealed with and try again.": [
    "未导入任何内容：此口令无法打开该归档。请输入封存它时使用的口令后重试。",
    "未匯入任何內容：此通行詞無法開啟該封存檔。請輸入封存它時使用的通行詞後重試。",
  ],
  "Nothing was imported: the chosen file is not a sealed archive this program can read.": [
    "未导入任何内容：所选文件不是本程序能读取的加密归档。",
    "未匯入任何內容：所選檔案不是本程式能讀取的加密封存檔。",
  ],
  "Nothing was imported: an item of the archive is already in your protected knowledge, so none of its items were added.": [
    "未导入任何内容：归档中的某一项已在你的受保护知识中，因此其中的项目都没有添加。",
    "未匯入任何內容：封存檔中的某一項已在你的受保護知識中，因此其中的項目都沒有加入。",
  ],
  "Nothing was imported: protected knowledge is not available now.": [
    "未导入任何内容：受保护知识现在不可用。",
    "未匯入任何內容：受保護知識現在無法使用。",
  ],
  "No archive was written: the password you typed was not accepted. It must be the password you log in to this computer with; try again to be asked once more.": [
    "未写入归档：你输入的密码未被接受。它必须是你登录这台电脑时使用的密码；再试一次即可重新输入。",
    "未寫入封存檔：你輸入的密碼未被接受。它必須是你登入這台電腦時使用的密碼；再試一次即可重新輸入。",
  ],
  "On this computer: {local} · To a model: {model}": ["在这台电脑上：{local} · 发给模型：{model}", "在這台電腦上：{local} · 傳給模型：{model}"],
  "the vault's setting": ["沿用保险库的设置", "沿用保險庫的設定"],
  "open on this computer": ["在这台电脑上直接打开", "在這台電腦上直接開啟"],
  "ask me first": ["先问我", "先問我"],
  "strict: confirm with my password": ["严格：用我的密码确认", "嚴格：用我的密碼確認"],
  "never sent": ["从不发送", "從不傳送"],
  "ask every time": ["每次都问", "每次都問"],
  "only with a grant": ["仅在授权后", "僅在授權後"],
  "Value to protect": ["要保护的值", "要保護的值"],
  "The value was copied. The clipboard will be cleared in {n} seconds.": [
    "值已复制。剪贴板将在 {n} 秒后清空。",
    "值已複製。剪貼簿將在 {n} 秒後清空。",
  ],
  "Your protected items are not listed until you ask: each listing asks you first in a window of its own.": [
    "在你要求之前不会列出受保护的项目：每次列出都会先在单独的窗口中询问你。",
    "在你要求之前不會列出受保護的項目：每次列出都會先在單獨的視窗中詢問你。",
  ],
  "Show my protected items": ["显示我的受保护项目", "顯示我的受保護項目"],
  "Protected knowledge cannot open: the keyring that keeps its key is locked. Unlock your login keyring (open Passwords and Keys and unlock “Login”), then try again.": [
    "受保护知识无法打开：保存其密钥的密钥环已锁定。请解锁你的登录密钥环（打开“密码和密钥”并解锁“登录”），然后重试。",
    "受保護知識無法開啟：保存其金鑰的金鑰圈已鎖定。請解鎖你的登入金鑰圈（開啟「密碼與金鑰」並解鎖「登入」），然後重試。",
  ],
  "Protected knowledge cannot open: the keyring service is running but has no keyring to keep its key in. Make one (in Passwords and Keys, a new password keyring), then try again.": [
    "受保护知识无法打开：密钥环服务正在运行，但没有可以保存其密钥的密钥环。请新建一个（在“密码和密钥”中新建密码密钥环），然后重试。",
    "受保護知識無法開啟：金鑰圈服務正在執行，但沒有可以保存其金鑰的金鑰圈。請新建一個（在「密碼與金鑰」中新建密碼金鑰圈），然後重試。",
  ],
  "Protected knowledge cannot open: no keyring service, such as GNOME Keyring, is running for your session. Start it, or log in to a desktop that runs one, then try again.": [
    "受保护知识无法打开：你的会话中没有运行密钥环服务（例如 GNOME 密钥环）。请启动它，或登录到运行这种服务的桌面，然后重试。",
    "受保護知識無法開啟：你的工作階段中沒有執行金鑰圈服務（例如 GNOME 金鑰圈）。請啟動它，或登入到執行這種服務的桌面，然後重試。",
  ],
};
