// The descriptions of the program's own skills, and the reasons of the changes
// panel that its back end names by code, in the desktop languages; merged into the
// table of settings/words.ts, which t() reads.
import type { Catalogue } from "./settings/words";

export const BUNDLED_WORDS: Catalogue = {
  "Bootstrap or refresh this project's AGENTS.md: analyse its structure, build and test commands, architecture and conventions, and write a concise memory file loaded into every future session. Inlined, so you see and approve the write.": [
    "创建或更新本项目的 AGENTS.md：分析其结构、构建与测试命令、架构和约定，写出一份简洁的记忆文件，今后每个会话都会载入它。以内联方式运行，所以写入前由你查看并批准。",
    "建立或更新本專案的 AGENTS.md：分析其結構、建置與測試命令、架構和慣例，寫出一份簡潔的記憶檔案，今後每個工作階段都會載入它。以內嵌方式執行，所以寫入前由你檢視並核准。",
  ],
  "Explore the codebase in an isolated subagent: a wide-net read-only investigation that returns one distilled answer. Best for 'find all places that X', 'how does Y work across the project' or surveying the code for something.": [
    "在独立的子代理中探索代码库：一次大范围的只读调查，返回一个提炼后的答案。最适合“找出所有做 X 的地方”“Y 在整个项目中如何运作”或在代码中普查某样东西。",
    "在獨立的子代理中探索程式碼庫：一次大範圍的唯讀調查，傳回一個提煉後的答案。最適合「找出所有做 X 的地方」「Y 在整個專案中如何運作」或在程式碼中普查某樣東西。",
  ],
  "Research a question by combining web_fetch + code reading in an isolated subagent. Best for 'does library X support Y', 'what is the canonical way to do Z' and comparing the local implementation with a specification.": [
    "在独立的子代理中结合 web_fetch 与代码阅读研究一个问题。最适合“库 X 是否支持 Y”“做 Z 的标准方式是什么”以及将本地实现与规范对比。",
    "在獨立的子代理中結合 web_fetch 與程式碼閱讀研究一個問題。最適合「函式庫 X 是否支援 Y」「做 Z 的標準方式是什麼」以及將本機實作與規格對照。",
  ],
  "Install or uninstall Kestrune MCP servers and skills from a URL, a GitHub or raw file, a local path or folder, an .mcp.json, an executable or a package name, planning with install_source (op install or uninstall) before applying and surfacing each action's risk level.": [
    "从 URL、GitHub 或原始文件、本地路径或文件夹、.mcp.json、可执行文件或包名安装或卸载 Kestrune 的 MCP 服务器和 skills；应用前先用 install_source（op 为 install 或 uninstall）制定计划，并标出每个操作的风险等级。",
    "從 URL、GitHub 或原始檔案、本機路徑或資料夾、.mcp.json、可執行檔或套件名稱安裝或解除安裝 Kestrune 的 MCP 伺服器和 skills；套用前先用 install_source（op 為 install 或 uninstall）擬定計劃，並標出每個動作的風險等級。",
  ],
  "Review the pending changes (current branch diff by default) in an isolated subagent, flagging correctness, security, missing tests and hidden behaviour changes; reports a verdict and per-issue file:line. Read-only.": [
    "在独立的子代理中审查待提交的更改（默认为当前分支的差异），指出正确性、安全、缺失的测试和隐藏的行为变化；给出结论，并为每个问题注明 file:line。只读。",
    "在獨立的子代理中審查待提交的變更（預設為目前分支的差異），指出正確性、安全、缺少的測試和隱藏的行為變更；給出結論，並為每個問題註明 file:line。唯讀。",
  ],
  "Security-focused review of the current branch diff in an isolated subagent, flagging injection, authorization, secrets, deserialization, path traversal and cryptography issues with severities. Read-only.": [
    "在独立的子代理中对当前分支的差异做安全审查，按严重程度指出注入、授权、密钥、反序列化、路径穿越和密码学问题。只读。",
    "在獨立的子代理中對目前分支的差異做安全審查，依嚴重程度指出注入、授權、密鑰、還原序列化、路徑穿越和密碼學問題。唯讀。",
  ],
  "Run the project's test suite, diagnose failures, propose+apply fixes and re-run until green, stopping after two attempts on the same failure. Inlined; detects go, npm, pnpm, yarn, pytest and cargo.": [
    "运行项目的测试套件，诊断失败，提出并应用修复，再次运行直到全部通过；同一失败尝试两次后停止。以内联方式运行；可识别 go、npm、pnpm、yarn、pytest 和 cargo。",
    "執行專案的測試套件，診斷失敗，提出並套用修正，再次執行直到全部通過；同一失敗嘗試兩次後停止。以內嵌方式執行；可識別 go、npm、pnpm、yarn、pytest 和 cargo。",
  ],
  "the tab changed since the preview": ["预览之后标签页发生了变化", "預覽之後分頁發生了變更"],
  "the workspace folder changed since the preview": ["预览之后工作区文件夹发生了变化", "預覽之後工作區資料夾發生了變更"],
  "the session changed since the preview": ["预览之后会话发生了变化", "預覽之後工作階段發生了變更"],
  "the program restarted since the preview": ["预览之后程序重新启动过", "預覽之後程式重新啟動過"],
  "the session was restarted since the preview": ["预览之后会话重新启动过", "預覽之後工作階段重新啟動過"],
  "the session's record of changes moved on since the preview": ["预览之后会话的更改记录已前进", "預覽之後工作階段的變更記錄已前進"],
  "the file's view changed since the preview": ["预览之后文件的视图发生了变化", "預覽之後檔案的檢視發生了變更"],
  "the hunk is no longer in the file's view": ["该更改块已不在文件的视图中", "該變更區塊已不在檔案的檢視中"],
  "the file changed since the preview": ["预览之后文件发生了变化", "預覽之後檔案發生了變更"],
  "what the reject would write changed since the preview": ["预览之后拒绝将写入的内容发生了变化", "預覽之後拒絕將寫入的內容發生了變更"],
  "the workspace folder was replaced since the preview": ["预览之后工作区文件夹被替换了", "預覽之後工作區資料夾被取代了"],
  "the file was edited where the hunk lies": ["文件在该更改块所在处被编辑过", "檔案在該變更區塊所在處被編輯過"],
  "the lines around the hunk moved": ["该更改块周围的行移动了", "該變更區塊周圍的行移動了"],
  "the file was changed outside the agent after its last write": ["代理上次写入之后，文件在代理之外被更改过", "代理上次寫入之後，檔案在代理之外被變更過"],
  "its change is not one whose hunks can be rejected": ["它的更改不能按更改块拒绝", "它的變更不能按變更區塊拒絕"],
  "there is no copy of it from before the agent's change": ["没有它在代理更改之前的副本", "沒有它在代理變更之前的副本"],
  "the view does not know its folder or session": ["视图不知道它的文件夹或会话", "檢視不知道它的資料夾或工作階段"],
  "its line endings changed": ["它的换行符已改变", "它的換行字元已變更"],
  "its copy from before does not match the record": ["它之前的副本与记录不符", "它之前的副本與記錄不符"],
  "it is not UTF-8 text": ["它不是 UTF-8 文本", "它不是 UTF-8 文字"],
  "it mixes line endings": ["它混用了多种换行符", "它混用了多種換行字元"],
  "the agent deleted it": ["代理删除了它", "代理刪除了它"],
  "the agent renamed it": ["代理重命名了它", "代理重新命名了它"],
  "the agent removed it": ["代理移除了它", "代理移除了它"],
  "the agent changed it in a way hunks cannot show": ["代理对它的更改方式无法用更改块显示", "代理對它的變更方式無法用變更區塊顯示"],
  "the agent's last change of it did not finish": ["代理对它的上次更改未完成", "代理對它的上次變更未完成"],
  "the agent's last change touched several paths at once": ["代理的上次更改同时涉及多个路径", "代理的上次變更同時涉及多個路徑"],
  "there is no record of it after the agent's change": ["没有它在代理更改之后的记录", "沒有它在代理變更之後的記錄"],
  "its record of changes has gaps": ["它的更改记录有缺口", "它的變更記錄有缺口"],
  "its current state could not be read": ["无法读取它当前的状态", "無法讀取它目前的狀態"],
  "it no longer exists": ["它已不存在", "它已不存在"],
};
