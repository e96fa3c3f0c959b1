// The entries of the shown texts (see shown.h): a name, then the English, Simplified
// Chinese and Traditional Chinese forms. An entry missing a form does not compile,
// and an empty form fails the build (the static_assert below).
#pragma once

#include <array>

// clang-format off
#define KESTRUNE_SHOWN_TEXTS(X) \
  /* The floating window: its menu, buttons, forms, a task's activity and stage, what a task left, and the stored titles it shows by what they are. */ \
  X(kIslandMenuOpen, "Open Kestrune", "打开 Kestrune", "開啟 Kestrune") \
  /* The hints of the composer's "/theme " completion: the modes, and each style's tone and accent. */ \
  X(kSlashThemeModeAuto, "mode · detect system or terminal background", "模式 · 跟随系统或终端背景", "模式 · 跟隨系統或終端機背景") \
  X(kSlashThemeModeLight, "mode · force light shell", "模式 · 强制浅色界面", "模式 · 強制淺色介面") \
  X(kSlashThemeModeDark, "mode · force dark shell", "模式 · 强制深色界面", "模式 · 強制深色介面") \
  X(kSlashThemeGraphite, "dark · warm clay accent", "深色 · 暖陶土色点缀", "深色 · 暖陶土色點綴") \
  X(kSlashThemeEmber, "dark · hot orange accent", "深色 · 热橙色点缀", "深色 · 熱橙色點綴") \
  X(kSlashThemeAurora, "dark · cool teal accent", "深色 · 冷青色点缀", "深色 · 冷青色點綴") \
  X(kSlashThemeMidnight, "dark · quiet violet accent", "深色 · 静谧紫色点缀", "深色 · 靜謐紫色點綴") \
  X(kSlashThemeSandstone, "light · default warm light accent", "浅色 · 默认暖色点缀", "淺色 · 預設暖色點綴") \
  X(kSlashThemePorcelain, "light · soft violet light accent", "浅色 · 柔和紫色点缀", "淺色 · 柔和紫色點綴") \
  X(kSlashThemeLinen, "light · muted coral light accent", "浅色 · 低调珊瑚色点缀", "淺色 · 低調珊瑚色點綴") \
  X(kSlashThemeGlacier, "light · cool blue accent", "浅色 · 冷蓝色点缀", "淺色 · 冷藍色點綴") \
  /* The hint of a skill in the composer's "/skill " completion: where the skill was found, by what that place is. */ \
  X(kSlashSkillScopeBuiltin, "built-in skill", "内置 skill", "內建 skill") \
  X(kSlashSkillScopeProject, "skill for this project", "适用于此项目的 skill", "適用於此專案的 skill") \
  X(kSlashSkillScopeGlobal, "skill for all projects", "适用于所有项目的 skill", "適用於所有專案的 skill") \
  X(kSlashSkillScopeCustom, "skill from an added folder", "来自添加的文件夹的 skill", "來自新增的資料夾的 skill") \
  /* The hint of "show" in the composer's "/plugins " completion. */ \
  X(kSlashPluginShow, "show plugin capabilities and usage", "查看插件包提供的功能和用法", "檢視插件包提供的功能和用法") \
  /* The hints of the composer's "/auto-plan ", "/memory-v5 " and "/reasoning-language " completions. */ \
  X(kSlashAutoPlanOff, "manual plan mode only", "仅手动进入计划模式", "僅手動進入計劃模式") \
  X(kSlashAutoPlanOn, "auto-enter plan mode for complex tasks", "遇到复杂任务时自动进入计划模式", "遇到複雜任務時自動進入計劃模式") \
  X(kSlashMemoryV5Status, "show current Memory v5 state", "查看 Memory v5 的当前状态", "檢視 Memory v5 的目前狀態") \
  X(kSlashMemoryV5Off, "disable Memory v5 for future turns", "之后的轮次停用 Memory v5", "之後的輪次停用 Memory v5") \
  X(kSlashMemoryV5Observe, "learn without injecting IR", "只学习，不注入 IR", "只學習，不注入 IR") \
  X(kSlashMemoryV5Compact, "inject compact execution contracts", "注入精简的执行约定", "注入精簡的執行約定") \
  X(kSlashMemoryV5On, "alias for compact", "等同于 compact", "等同於 compact") \
  X(kSlashReasoningLanguageAuto, "follow conversation language", "跟随对话的语言", "跟隨對話的語言") \
  X(kSlashReasoningLanguageZh, "prefer Chinese visible reasoning", "可见的推理优先用中文", "可見的推理優先用中文") \
  X(kSlashReasoningLanguageEn, "prefer English visible reasoning", "可见的推理优先用英文", "可見的推理優先用英文") \
  /* The hints of the composer's "/mcp " completion: its sub-commands, the options of an added server, and a configured server's name. */ \
  X(kSlashMcpConnect, "connect a configured MCP server", "连接一个已配置的 MCP 服务器", "連線一個已設定的 MCP 伺服器") \
  X(kSlashMcpShow, "show MCP server details", "显示 MCP 服务器的详情", "顯示 MCP 伺服器的詳細資料") \
  X(kSlashMcpTools, "show MCP server tools", "显示 MCP 服务器的工具", "顯示 MCP 伺服器的工具") \
  X(kSlashMcpImport, "import MCP servers from cc-switch", "从 cc-switch 导入 MCP 服务器", "從 cc-switch 匯入 MCP 伺服器") \
  X(kSlashMcpHTTP, "Streamable HTTP URL", "Streamable HTTP 的 URL", "Streamable HTTP 的 URL") \
  X(kSlashMcpSSE, "legacy SSE URL", "旧式 SSE 的 URL", "舊式 SSE 的 URL") \
  X(kSlashMcpEnv, "KEY=VALUE (stdio)", "变量名=值（stdio）", "變數名稱=值（stdio）") \
  X(kSlashMcpHeader, "KEY=VALUE (remote)", "请求头名=值（远程服务器）", "標頭名稱=值（遠端伺服器）") \
  X(kSlashMcpConfigured, "configured", "已配置", "已設定") \
  /* Why a reject of a hunk did not finish, as the changes panel says it: the apply's own reasons; the reasons named by a code the page says itself. */ \
  X(kRejectPreviewNotFound, "selective reject preview not found", "找不到这个拒绝的预览", "找不到這個拒絕的預覽") \
  X(kRejectPreviewExpired, "selective reject preview expired", "这个拒绝的预览已过期", "這個拒絕的預覽已過期") \
  X(kRejectPreviewStale, "selective reject preview is stale", "这个拒绝的预览已过时", "這個拒絕的預覽已過時") \
  X(kRejectPreviewConsumed, "selective reject preview already consumed", "这个拒绝的预览已经用过", "這個拒絕的預覽已經用過") \
  X(kRejectServiceClosed, "selective reject service is closed", "这个标签页的拒绝服务已关闭", "這個分頁的拒絕服務已關閉") \
  X(kRejectSnapshotStale, "selective reject snapshot is stale", "这份更改列表已过时", "這份變更清單已過時") \
  X(kRejectSnapshotStaleAfterRootOpen, "selective reject snapshot is stale after root open", "打开工作区文件夹时，这份更改列表已过时", "開啟工作區資料夾時，這份變更清單已過時") \
  X(kRejectHunkStale, "selective reject hunk is stale", "这个更改块已不在更改列表中", "這個變更區塊已不在變更清單中") \
  X(kRejectBlockedByRecoveryFmt, "workspace mutation is blocked by reject recovery: recovery %q", "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 %q", "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 %q") \
  X(kRejectPreviewBlockedByRecoveryFmt, "workspace mutation is blocked by reject recovery: recovery %s", "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 %s", "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 %s") \
  X(kRejectAuthorityChanged, "session authority changed", "会话的授权已变更", "工作階段的授權已變更") \
  X(kRejectWriterUnavailable, "selective reject writer is unavailable", "选择性拒绝的写入程序不可用", "選擇性拒絕的寫入程式無法使用") \
  X(kRejectOperationsIncomplete, "selective reject transaction operations are incomplete", "选择性拒绝的事务操作不完整", "選擇性拒絕的交易操作不完整") \
  X(kRejectResolveTurnFmt, "resolve receipt turn: %s", "确定回执所属的轮次：%s", "確定回執所屬的輪次：%s") \
  X(kRejectGenerateAuthorityFmt, "generate durable reject authority: %s", "生成持久的拒绝授权：%s", "產生持久的拒絕授權：%s") \
  X(kRejectPersistIntentFmt, "persist intent: %s", "保存拒绝意图：%s", "儲存拒絕意圖：%s") \
  X(kRejectReauthorizeRootFmt, "reauthorize root: %s", "重新验证工作区根目录：%s", "重新驗證工作區根目錄：%s") \
  X(kRejectWriteResultFmt, "write result: %s", "写入结果：%s", "寫入結果：%s") \
  X(kRejectObserveResultFmt, "observe result: %s", "读回结果：%s", "讀回結果：%s") \
  X(kRejectRecordReceiptFmt, "record receipt: %s", "记录回执：%s", "記錄回執：%s") \
  X(kRejectClearIntentFmt, "clear intent: %s", "清除拒绝意图：%s", "清除拒絕意圖：%s") \
  X(kRejectClearStaleIntentFmt, "clear stale intent: %s", "清除过期的拒绝意图：%s", "清除過期的拒絕意圖：%s") \
  X(kRejectResultMismatch, "exact result fingerprint mismatch", "写入结果的精确指纹不一致", "寫入結果的精確指紋不一致") \
  X(kRejectIntentNotDurable, "reject intent did not reach durable storage", "拒绝意图未能持久保存", "拒絕意圖未能持久儲存") \
  X(kRejectPathNotConfined, "selective reject final path is not confined", "选择性拒绝的最终路径不在工作区内", "選擇性拒絕的最終路徑不在工作區內") \
  X(kRejectWriteCommittedFmt, "selective reject rooted write committed=true: %s", "选择性拒绝的写入已提交，但随后出错：%s", "選擇性拒絕的寫入已提交，但隨後出錯：%s") \
  X(kRejectWriteUncommittedFmt, "selective reject rooted write committed=%t: %w", "选择性拒绝的写入未提交（committed=%t）：%w", "選擇性拒絕的寫入未提交（committed=%t）：%w") \
  X(kRejectWriteDidNotCommit, "selective reject rooted write did not commit", "选择性拒绝的写入未提交", "選擇性拒絕的寫入未提交") \
  X(kRejectReceiptNotDurable, "selective reject receipt was not durable", "选择性拒绝的回执未能持久保存", "選擇性拒絕的回執未能持久儲存") \
  X(kRejectIntentClearNotDurable, "selective reject intent clear was not durable", "选择性拒绝意图的清除未能持久保存", "選擇性拒絕意圖的清除未能持久儲存") \
  X(kRejectBytesMatchNeitherSide, "workspace bytes match neither side of durable reject intent", "工作区文件的内容与持久拒绝意图的前后两侧都不一致", "工作區檔案的內容與持久拒絕意圖的前後兩側都不一致") \
  /* A reject's intent file read back at a binding change and found damaged: the frames that block the workspace with it, the decoder's cause said inside them. */ \
  X(kRejectLoadRecoveryIntentFmt, "load selective reject recovery intent: %w", "读取待恢复的拒绝意图：%w", "讀取待復原的拒絕意圖：%w") \
  X(kRejectIntentVersionFmt, "unsupported selective reject intent version %d", "这个拒绝意图的版本 %d 不受支持", "這個拒絕意圖的版本 %d 不受支援") \
  X(kRejectIntentNotRegular, "selective reject intent is not a regular file", "拒绝意图不是普通文件", "拒絕意圖不是一般檔案") \
  X(kRejectIntentReadFmt, "read selective reject intent: %w", "读取拒绝意图：%w", "讀取拒絕意圖：%w") \
  X(kSelectiveRejectUnavailable, "selective reject is unavailable", "这个会话现在不能拒绝更改块", "這個工作階段現在不能拒絕變更區塊") \
  X(kRejectIntentDecodeFmt, "decode selective reject intent: %w", "解码拒绝意图：%w", "解碼拒絕意圖：%w") \
  /* Why the preview of a hunk's reject was refused: the plan's and the workspace's own refusals; a reason named by a code stays that code. */ \
  X(kRejectRefusedFmt, "selective reject refused: %s", "无法拒绝这个更改块：%s", "無法拒絕這個變更區塊：%s") \
  X(kRejectHunkNotInSnapshotFmt, "selective reject hunk %q not found in snapshot", "更改块 %q 不在这份更改列表中", "變更區塊 %q 不在這份變更清單中") \
  X(kRejectHunkContextMismatch, "selective reject hunk context does not match reviewed bytes", "更改块的上下文与审阅时的文件内容不一致", "變更區塊的上下文與審閱時的檔案內容不一致") \
  X(kRejectNotRevalidatedFmt, "selective reject result cannot be revalidated: %s", "拒绝后的结果无法重新验证：%s", "拒絕後的結果無法重新驗證：%s") \
  X(kRejectAltersUnrelatedHunk, "selective reject would alter an unrelated hunk", "这次拒绝会改动另一个无关的更改块", "這次拒絕會改動另一個無關的變更區塊") \
  X(kRejectPreviewAuthorityChanged, "selective reject preview is stale: resolved snapshot authority changed", "这个拒绝的预览已过时：更改列表的授权已变更", "這個拒絕的預覽已過時：變更清單的授權已變更") \
  X(kRejectIncompleteAuthority, "selective reject preview: incomplete server authority", "拒绝的预览：后台提供的授权不完整", "拒絕的預覽：後台提供的授權不完整") \
  X(kRejectAuthorityRootUnavailable, "selective reject preview: authority root handle is unavailable", "拒绝的预览：工作区根目录的句柄不可用", "拒絕的預覽：工作區根目錄的控制代碼無法使用") \
  X(kRejectRetainedRootUnavailable, "selective reject preview: retained root handle is unavailable", "拒绝的预览：保留的工作区根目录句柄不可用", "拒絕的預覽：保留的工作區根目錄控制代碼無法使用") \
  X(kRejectRootsShareOwnership, "selective reject preview roots must have independent ownership", "拒绝的预览所用的两个根目录句柄必须各自独立", "拒絕的預覽所用的兩個根目錄控制代碼必須各自獨立") \
  X(kRejectOpenRootIdentityFmt, "open workspace root identity: %w", "打开工作区根目录以确认其身份：%w", "開啟工作區根目錄以確認其身分：%w") \
  X(kRejectIdentifyRootHandleFmt, "identify workspace root handle: %w", "确认工作区根目录句柄的身份：%w", "確認工作區根目錄控制代碼的身分：%w") \
  X(kRejectOpenApplyRootFmt, "open selective reject apply root: %w", "打开拒绝要写入的工作区根目录：%w", "開啟拒絕要寫入的工作區根目錄：%w") \
  X(kRejectOpenPreviewRootFmt, "open selective reject preview root: %w", "打开拒绝预览的工作区根目录：%w", "開啟拒絕預覽的工作區根目錄：%w") \
  X(kRejectApplyRootChangedFmt, "selective reject apply root identity changed: %w", "拒绝要写入的工作区根目录已不是原来的目录：%w", "拒絕要寫入的工作區根目錄已不是原來的目錄：%w") \
  X(kRejectPreviewRootChangedFmt, "selective reject preview root identity changed: %w", "拒绝预览的工作区根目录已不是原来的目录：%w", "拒絕預覽的工作區根目錄已不是原來的目錄：%w") \
  X(kWorkspaceRootIdentityMismatch, "workspace Git probe root identity mismatch", "工作区根目录的身份与检查时的不一致", "工作區根目錄的身分與檢查時的不一致") \
  X(kRejectInspectPathFmt, "inspect selective reject path: %w", "检查要拒绝的文件路径：%w", "檢查要拒絕的檔案路徑：%w") \
  X(kWorkspaceChangePathProtected, "workspace change path is protected", "这个路径受保护，不能更改", "這個路徑受保護，不能變更") \
  /* Why a delivery of reviewed files as a commit was refused, as the review's delivery says it. */ \
  X(kReviewCommitMessageRequired, "commit message is required", "请填写提交说明", "請填寫提交說明") \
  X(kReviewCommitMessageInvalid, "commit message is invalid", "提交说明无效", "提交說明無效") \
  X(kReviewNoFilesSelected, "no reviewed files selected", "没有选择要提交的文件", "沒有選擇要提交的檔案") \
  X(kReviewFileNoLongerChangedFmt, "reviewed file %q is no longer changed", "所选文件 %q 已没有更改", "所選檔案 %q 已沒有變更") \
  X(kReviewOpenWorkspaceFmt, "open review workspace: %w", "打开要提交的工作区：%w", "開啟要提交的工作區：%w") \
  X(kReviewDeliveryUnavailableFmt, "review delivery is unavailable: %s", "现在不能提交审阅过的文件：%s", "現在不能提交審閱過的檔案：%s") \
  X(kReviewDeliveryUnavailable, "review delivery is unavailable", "现在不能提交审阅过的文件", "現在不能提交審閱過的檔案") \
  X(kReviewDeliveryRunning, "review delivery is unavailable while the agent is running", "代理正在运行，现在不能提交审阅过的文件", "代理正在執行，現在不能提交審閱過的檔案") \
  X(kReviewDeliveryNoAuthority, "review delivery mutation authority is unavailable", "这个工作区的更改权限不可用，现在不能提交审阅过的文件", "這個工作區的變更權限無法使用，現在不能提交審閱過的檔案") \
  X(kReviewDetachedHead, "detached HEAD cannot be delivered", "HEAD 处于分离状态，不能在上面提交", "HEAD 處於分離狀態，不能在上面提交") \
  X(kReviewNoPushTarget, "current branch has no push target", "当前分支没有推送目标", "目前分支沒有推送目標") \
  X(kReviewBranchWithoutCommitFmt, "branch %q has no commit yet: make its first commit, then deliver reviewed files on top of it", "分支 %q 还没有提交：请先为它做第一次提交，再在上面提交审阅过的文件", "分支 %q 還沒有提交：請先為它做第一次提交，再在上面提交審閱過的檔案") \
  X(kReviewPushTargetMixedFmt, "the push target %q has addresses both on this computer and on the network; push to each from a terminal instead", "推送目标 %q 既有这台电脑上的地址，也有网络上的地址；请改在终端里分别推送", "推送目標 %q 既有這台電腦上的地址，也有網路上的地址；請改在終端機裡分別推送") \
  X(kReviewStagedOutside, "workspace has staged changes outside the reviewed files", "工作区里有所选文件以外的已暂存更改", "工作區裡有所選檔案以外的已暫存變更") \
  X(kReviewInspectStagedFmt, "inspect staged changes: %w", "检查已暂存的更改：%w", "檢查已暫存的變更：%w") \
  X(kReviewUnexpectedHeadFmt, "unexpected HEAD %q", "HEAD %q 不是可识别的提交", "HEAD %q 不是可辨識的提交") \
  X(kReviewReadUntrackedFmt, "read untracked review file %q", "无法读取未跟踪的文件 %q", "無法讀取未追蹤的檔案 %q") \
  X(kReviewFileNotVerifiedFmt, "reviewed file %q could not be verified", "无法核对所选文件 %q", "無法核對所選檔案 %q") \
  X(kReviewWorkspaceChangedDuringPreview, "review workspace changed during the preview", "预览期间工作区文件夹已改变", "預覽期間工作區資料夾已改變") \
  X(kReviewDeliveryRecordOpenFmt, "review delivery record: open %s: %w", "提交审阅文件的记录：打开 %s：%w", "提交審閱檔案的記錄：開啟 %s：%w") \
  X(kReviewDeliveryRecordLockFmt, "review delivery record: lock %s: %w", "提交审阅文件的记录：锁定 %s：%w", "提交審閱檔案的記錄：鎖定 %s：%w") \
  X(kReviewDeliveryRecordPathFmt, "review delivery record: unexpected path %q", "提交审阅文件的记录：意外的路径 %q", "提交審閱檔案的記錄：意外的路徑 %q") \
  X(kReviewDeliveryRecordFmt, "review delivery record: %w", "提交审阅文件的记录：%w", "提交審閱檔案的記錄：%w") \
  X(kReviewFinishInterruptedFmt, "finish review delivery: %w", "完成上次中断的提交：%w", "完成上次中斷的提交：%w") \
  /* The steps of the apply, each framing what git or the system said when it failed. */ \
  X(kReviewCreateIndexFmt, "create isolated review index: %w", "创建单独的暂存区：%w", "建立單獨的暫存區：%w") \
  X(kReviewPrepareIndexFmt, "prepare isolated review index: %w", "准备单独的暂存区：%w", "準備單獨的暫存區：%w") \
  X(kReviewStageFilesFmt, "stage reviewed files: %w", "暂存所选文件：%w", "暫存所選檔案：%w") \
  X(kReviewVerifyIndexFmt, "verify reviewed index: %w", "核对暂存的所选文件：%w", "核對暫存的所選檔案：%w") \
  X(kReviewWriteTreeFmt, "write reviewed tree: %w", "写入所选文件的目录树：%w", "寫入所選檔案的目錄樹：%w") \
  X(kReviewUnexpectedTreeFmt, "write reviewed tree: unexpected tree %q", "写入所选文件的目录树：%q 不是可识别的目录树", "寫入所選檔案的目錄樹：%q 不是可辨識的目錄樹") \
  X(kReviewCreateCommitFmt, "create reviewed commit: %w", "创建提交：%w", "建立提交：%w") \
  X(kReviewUnexpectedCommitFmt, "create reviewed commit: unexpected commit %q", "创建提交：%q 不是可识别的提交", "建立提交：%q 不是可辨識的提交") \
  X(kReviewVerifyCommitFmt, "verify reviewed commit: %w", "核对新提交：%w", "核對新提交：%w") \
  X(kReviewRecordDeliveryFmt, "record review delivery: %w", "记录这次提交：%w", "記錄這次提交：%w") \
  X(kReviewPublishCommitFmt, "publish reviewed commit: %w", "把新提交放到分支上：%w", "把新提交放到分支上：%w") \
  /* The large files a push sends first: the upload's frame before what it said, and git-lfs missing for it. */ \
  X(kReviewUploadLargeFilesFmt, "upload large files: %s", "上传大文件：%s", "上傳大型檔案：%s") \
  X(kReviewProgramNotFoundFmt, "%s was not found: %w", "找不到 %s：%w", "找不到 %s：%w") \
  X(kReviewPathSetChanged, "review delivery path set changed", "要提交的文件已不是预览时的那些", "要提交的檔案已不是預覽時的那些") \
  X(kWorkspaceIdentifyRootFmt, "identify workspace root: %w", "确认工作区文件夹的身份：%w", "確認工作區資料夾的身分：%w") \
  /* Why a previewed commit no longer holds: the plan, and what changed since the preview. */ \
  X(kReviewPlanStale, "review delivery plan is stale", "这次提交的预览已过时", "這次提交的預覽已過時") \
  X(kReviewPlanStaleBecauseFmt, "review delivery plan is stale: %s", "这次提交的预览已过时：%s", "這次提交的預覽已過時：%s") \
  X(kReviewPlanHeadChanged, "HEAD changed", "HEAD 已改变", "HEAD 已改變") \
  X(kReviewPlanBranchChanged, "branch changed", "分支已改变", "分支已改變") \
  X(kReviewPlanFileStatusChanged, "file status changed", "文件的状态已改变", "檔案的狀態已改變") \
  X(kReviewPlanFileContentChanged, "file content changed", "文件的内容已改变", "檔案的內容已改變") \
  X(kReviewPlanPushTargetChanged, "push target changed", "推送目标已改变", "推送目標已改變") \
  /* A workspace folder that could not be opened: the folder as it is named, and the system's cause. */ \
  X(kWorkspaceRootOpenFmt, "open workspace root: open %s: %s", "打开工作区文件夹 %s：%s", "開啟工作區資料夾 %s：%s") \
  /* The workspace's lease of changes closed with its last tab, and a session that could not set up its reject. */ \
  X(kMutationLeaseClosed, "mutation lease is closed", "这个工作区已关闭，不再接受更改", "這個工作區已關閉，不再接受變更") \
  X(kConfigureSelectiveRejectFmt, "configure selective reject: %w", "准备更改块的拒绝：%w", "準備變更區塊的拒絕：%w") \
  X(kIslandProgramMissingFmt, "Its program %s is missing.", "它的程序 %s 不存在。", "它的程式 %s 不存在。") \
  X(kIslandProgramNotRunnableFmt, "Its program %s cannot be run: it is not an executable file.", "它的程序 %s 无法运行：这不是可执行文件。", "它的程式 %s 無法執行：這不是可執行檔。") \
  X(kIslandProgramFailedFmt, "Its program %s could not be started (%s).", "它的程序 %s 无法启动（%s）。", "它的程式 %s 無法啟動（%s）。") \
  X(kIslandMenuWake, "Wake", "唤醒", "喚醒") \
  X(kIslandMenuSleep, "Put to sleep", "休眠", "休眠") \
  X(kIslandMenuAutoSnap, "Snap to screen edges", "自动贴边", "自動貼邊") \
  X(kIslandMenuReset, "Reset position", "重置位置", "重設位置") \
  X(kIslandMenuSettings, "Island settings…", "灵动岛设置…", "靈動島設定…") \
  X(kIslandMenuOff, "Turn the island off", "关闭灵动岛", "關閉靈動島") \
  X(kIslandOpen, "Open", "打开", "開啟") \
  X(kIslandStop, "Stop", "停止", "停止") \
  X(kIslandResume, "Resume", "继续", "繼續") \
  X(kIslandDetails, "Details", "展开", "展開") \
  X(kIslandAsleep, "Asleep", "休眠中", "休眠中") \
  X(kIslandReady, "Ready", "就绪", "就緒") \
  X(kIslandNeedsApproval, "Needs your approval", "需要你的批准", "需要你的核准") \
  X(kIslandHasQuestion, "Has a question for you", "有问题要问你", "有問題要問你") \
  X(kIslandNotReceivedFmt, "Kestrune did not get that: %s", "Kestrune 没有收到这个操作：%s", "Kestrune 沒有收到這個操作：%s") \
  X(kIslandActivityStarting, "Starting", "正在准备", "正在準備") \
  X(kIslandActivityThinking, "Thinking", "正在思考", "正在思考") \
  X(kIslandActivityWriting, "Writing the answer", "正在撰写回答", "正在撰寫回答") \
  X(kIslandActivitySearching, "Searching", "正在搜索", "正在搜尋") \
  X(kIslandActivityCommand, "Running a command", "正在运行命令", "正在執行命令") \
  X(kIslandActivityFiles, "Editing files", "正在编辑文件", "正在編輯檔案") \
  X(kIslandActivityHelpers, "Working with helpers", "正在协作", "正在協作") \
  X(kIslandActivityWorking, "Working", "正在执行", "正在執行") \
  X(kIslandActivityFixing, "Fixing a failed step", "正在调整", "正在調整") \
  X(kIslandActivityResults, "Reading results", "正在读取结果", "正在讀取結果") \
  X(kIslandActivityRetrying, "Retrying", "正在重试", "正在重試") \
  X(kIslandActivityStopping, "Stopping", "正在停止", "正在停止") \
  X(kIslandActivityStopped, "Stopped", "已停止", "已停止") \
  X(kIslandActivitySummaryFailed, "The summary failed", "总结失败", "總結失敗") \
  X(kIslandActivityFailed, "Failed", "失败", "失敗") \
  X(kIslandActivityDone, "Done", "完成", "完成") \
  X(kIslandActivityIdle, "No running task", "没有正在运行的任务", "沒有正在執行的任務") \
  X(kIslandStageContext, "Gathering context", "收集上下文", "收集上下文") \
  X(kIslandStageReasoning, "Reasoning", "推理", "推理") \
  X(kIslandStageExecution, "Executing", "执行", "執行") \
  X(kIslandStageFinishing, "Finishing", "收尾", "收尾") \
  X(kIslandStageAttention, "Attention", "待处理", "待處理") \
  X(kIslandStageSettled, "Settled", "已结束", "已結束") \
  X(kIslandStageFmt, "Stage: %s", "阶段：%s", "階段：%s") \
  X(kIslandOpenToRetry, "Open it to retry", "打开以重试", "開啟以重試") \
  X(kIslandOpenToContinueSummary, "Open it to continue the summary", "打开以继续总结", "開啟以繼續總結") \
  X(kIslandTitleNewSession, "New session", "新的会话", "新的工作階段") \
  X(kIslandTitleForked, "Forked session", "分叉会话", "分叉工作階段") \
  X(kIslandTitleRecovered, "Recovered branch", "恢复分支", "恢復分支") \
  X(kIslandTitleGlobal, "Global", "全局", "全域") \
  X(kIslandMarkFork, " · fork", " · 分叉", " · 分叉") \
  X(kIslandMarkRecovered, " · recovered", " · 恢复", " · 恢復") \
  /* Windows and native dialogs. */ \
  X(kIslandWindowTitle, "Kestrune floating window", "Kestrune 灵动岛", "Kestrune 靈動島") \
  X(kAddToKnowledgeTitle, "Add to my knowledge", "添加到我的知识", "新增到我的知識") \
  X(kSupportedDocumentsFilter, "Supported documents and images", "支持的文档与图片", "支援的文件與圖片") \
  X(kAllFilesFilter, "All files", "所有文件", "所有檔案") \
  X(kKnowledgeFolderTitle, "Choose a folder to add to knowledge", "选择要加入知识的文件夹", "選擇要加入知識的資料夾") \
  X(kKnowledgeBackupExportTitle, "Export a Kestrune knowledge backup", "导出 Kestrune 知识备份", "匯出 Kestrune 知識備份") \
  X(kKnowledgeBackupRestoreTitle, "Restore a Kestrune knowledge backup", "恢复 Kestrune 知识备份", "還原 Kestrune 知識備份") \
  X(kKnowledgeBackupFilter, "Kestrune knowledge backup", "Kestrune 知识备份", "Kestrune 知識備份") \
  X(kProtectedExportTitle, "Export encrypted protected knowledge", "导出加密受保护知识", "匯出加密受保護知識") \
  X(kProtectedImportTitle, "Import encrypted protected knowledge", "导入加密受保护知识", "匯入加密受保護知識") \
  X(kProtectedArchiveFilter, "Kestrune encrypted protected knowledge", "Kestrune 加密受保护知识", "Kestrune 加密受保護知識") \
  X(kSkippedTooLargeFmt, "%s (larger than 64 MB)", "%s（超过 64 MB）", "%s（超過 64 MB）") \
  X(kSkippedUnreadableFmt, "%s (cannot be read)", "%s（无法读取）", "%s（無法讀取）") \
  X(kSkippedSymlinkFmt, "%s (symbolic link skipped)", "%s（已跳过符号链接）", "%s（已略過符號連結）") \
  /* Why a file, a folder or a web page was not added to the knowledge: the import's refusals, beside the file's name or as the whole call's failure. */ \
  X(kKnowledgeImportTabGone, "knowledge import tab is unavailable", "要导入知识的标签页已不可用", "要匯入知識的分頁已無法使用") \
  X(kKnowledgeFileNotRegular, "selected knowledge file is not a regular file", "所选的不是普通文件", "所選的不是一般檔案") \
  X(kKnowledgeFileChanged, "selected knowledge file changed while it was being authorized", "所选文件在确认读取期间发生了变化", "所選檔案在確認讀取期間發生了變化") \
  X(kKnowledgeFileEmpty, "managed source asset metadata is invalid", "文件是空的，不能作为来源保存", "檔案是空的，無法作為來源儲存") \
  X(kKnowledgeFileLookFmt, "lstat %s: %w", "无法查看 %s：%w", "無法查看 %s：%w") \
  X(kKnowledgeFileOpenedLookFmt, "fstat %s: %w", "无法查看已打开的 %s：%w", "無法查看已開啟的 %s：%w") \
  X(kKnowledgeFileReadFmt, "read %s: %w", "无法读取 %s：%w", "無法讀取 %s：%w") \
  X(kKnowledgeFolderOpenFmt, "open %s: %w", "无法打开文件夹 %s：%w", "無法開啟資料夾 %s：%w") \
  X(kKnowledgeFolderLink, "selected knowledge folder cannot be a symbolic link", "所选文件夹不能是符号链接", "所選資料夾不能是符號連結") \
  X(kKnowledgeFolderTooLargeFmt, "folder exceeds the safe import limit of %d files or 512 MB", "文件夹超出了安全导入的上限（%d 个文件或 512 MB）", "資料夾超出了安全匯入的上限（%d 個檔案或 512 MB）") \
  X(kKnowledgePDFTooLarge, "selected knowledge PDF exceeds 64 MB", "所选 PDF 超过 64 MB", "所選 PDF 超過 64 MB") \
  X(kKnowledgePDFCopyFmt, "create temporary knowledge PDF: %w", "无法创建 PDF 的临时副本：%w", "無法建立 PDF 的暫存副本：%w") \
  X(kKnowledgePDFSyncFmt, "sync temporary knowledge PDF: %w", "无法把 PDF 的临时副本写入磁盘：%w", "無法將 PDF 的暫存副本寫入磁碟：%w") \
  X(kKnowledgeHTMLTooDeep, "knowledge HTML is nested too deeply to be read", "这份 HTML 嵌套过深，无法读取", "這份 HTML 巢狀過深，無法讀取") \
  X(kKnowledgeHTMLUnparsed, "parse knowledge HTML: the parser gave up", "无法解析这份 HTML：解析器已放弃", "無法剖析這份 HTML：剖析器已放棄") \
  X(kKnowledgeWebAddressIncomplete, "enter a complete web address", "请输入完整的网页地址", "請輸入完整的網頁位址") \
  X(kKnowledgeWebScheme, "web knowledge source must use http or https", "网页来源必须使用 http 或 https", "網頁來源必須使用 http 或 https") \
  X(kKnowledgeWebCredentials, "web knowledge source cannot include credentials", "网页来源的地址不能包含登录凭据", "網頁來源的位址不能包含登入憑證") \
  X(kKnowledgeWebPrivateAddress, "private and local web addresses cannot be imported", "不能导入私有或本地网络地址", "無法匯入私人或本機網路位址") \
  X(kKnowledgeWebResolvesPrivate, "web knowledge source resolves only to a private or local address", "网页来源只解析到私有或本地地址", "網頁來源只解析到私人或本機位址") \
  X(kKnowledgeWebTooManyRedirects, "web knowledge source redirected too many times", "网页来源重定向的次数过多", "網頁來源重新導向的次數過多") \
  X(kKnowledgeWebStatusFmt, "web knowledge source returned HTTP %d", "网页来源返回了 HTTP %d", "網頁來源傳回了 HTTP %d") \
  X(kKnowledgeWebTypeFmt, "web knowledge source type %q is not supported", "不支持这种网页来源类型：%q", "不支援這種網頁來源類型：%q") \
  X(kKnowledgeWebTooLarge, "web knowledge source exceeds 8 MB", "网页来源超过 8 MB", "網頁來源超過 8 MB") \
  X(kKnowledgeWebNoText, "web knowledge source contains no readable text", "网页来源中没有可读的文字", "網頁來源中沒有可讀的文字") \
  /* Why the knowledge model could not be chosen for an organisation, and why an organisation was refused before any model was asked. */ \
  X(kKnowledgeModelConfigUnavailable, "knowledge model configuration is unavailable", "知识整理模型的配置不可用", "知識整理模型的設定無法使用") \
  X(kKnowledgeModelModeInvalid, "knowledge model mode is invalid", "知识整理模型的选择方式无效", "知識整理模型的選擇方式無效") \
  X(kKnowledgeModelFixedNeedsRef, "fixed knowledge model requires a configured model reference", "固定的知识整理模型需要先在设置中指定模型", "固定的知識整理模型需要先在設定中指定模型") \
  X(kKnowledgeModelNoSession, "knowledge model selection required: no current session model is available", "需要选择知识整理模型：当前会话没有可用的模型", "需要選擇知識整理模型：目前工作階段沒有可用的模型") \
  X(kKnowledgeModelUnavailableFmt, "knowledge model %q is unavailable", "知识整理模型 %q 不可用", "知識整理模型 %q 無法使用") \
  X(kKnowledgeModelNotConfiguredFmt, "knowledge model %q is not configured", "知识整理模型 %q 尚未配置", "知識整理模型 %q 尚未設定") \
  X(kKnowledgeModelIdentityIncomplete, "knowledge model identity is incomplete", "知识整理模型的名称不完整", "知識整理模型的名稱不完整") \
  X(kKnowledgeModelConfigLoadFmt, "load knowledge model configuration: %w", "无法读取知识整理模型的配置：%w", "無法讀取知識整理模型的設定：%w") \
  X(kKnowledgeModelStartFmt, "initialize knowledge model: %w", "无法启动知识整理模型：%w", "無法啟動知識整理模型：%w") \
  X(kKnowledgeModelOptionsLoadFmt, "load compatible knowledge models: %w", "无法读取可用的知识整理模型：%w", "無法讀取可用的知識整理模型：%w") \
  X(kKnowledgeAIScopeUnsupportedFmt, "unsupported AI knowledge organization scope %q", "不支持的 AI 知识整理范围 %q", "不支援的 AI 知識整理範圍 %q") \
  X(kKnowledgeAIScopeNeedsProject, "AI knowledge organization requires an active project for project scope", "按项目范围进行 AI 知识整理需要先打开一个项目", "依專案範圍進行 AI 知識整理需要先開啟一個專案") \
  X(kKnowledgeAINoInputRoute, "selected sources have no verified input route for the chosen knowledge model", "所选来源没有可供所选知识整理模型读取的已验证输入方式", "所選來源沒有可供所選知識整理模型讀取的已驗證輸入方式") \
  X(kKnowledgeAIPreviewChanged, "AI knowledge preview changed; review the exact model and source scope again before sending", "AI 知识整理预览已变化；发送前请重新确认确切的模型和来源范围", "AI 知識整理預覽已變化；傳送前請重新確認確切的模型和來源範圍") \
  /* The knowledge library closed to every call: its folders could not be named, or the opening upgrade of older knowledge stopped; the cause follows. */ \
  /* A model service's refusal of a call, as the program words it (the service's own text never leaves the client): the provider, the HTTP status, and what the program made of the body. */ \
  X(kProviderStatusFmt, "%s: status %d", "%s：服务返回状态码 %d", "%s：服務回傳狀態碼 %d") \
  /* A key the provider asked for: none set (with the name of the variable it is read from, where the provider names one), or the service refused it with this HTTP status; the key named by its variable, and where it came from. Kept in English for the log and the model. */ \
  X(kProviderAuthNoKeyFmt, "%s: no key is set — add it in Settings › Models", "%s：未设置密钥 — 请在 设置 › 模型 中添加", "%s：未設定金鑰 — 請在 設定 › 模型 中新增") \
  X(kProviderAuthNoKeyNamedFmt, "%s: no key is set (%s) — add it in Settings › Models", "%s：未设置密钥（%s）— 请在 设置 › 模型 中添加", "%s：未設定金鑰（%s）— 請在 設定 › 模型 中新增") \
  X(kProviderAuthFailedFmt, "authentication failed for provider %q (HTTP %d): %s is invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`", "服务商 %q 的身份验证失败（HTTP %d）：%s 无效或已过期 — 请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`", "服務商 %q 的身分驗證失敗（HTTP %d）：%s 無效或已過期 — 請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`") \
  X(kProviderAuthFailedFromFmt, "authentication failed for provider %q (HTTP %d): %s from %s is invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`", "服务商 %q 的身份验证失败（HTTP %d）：%s（来自 %s）无效或已过期 — 请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`", "服務商 %q 的身分驗證失敗（HTTP %d）：%s（來自 %s）無效或已過期 — 請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`") \
  X(kProviderAuthTheAPIKey, "the API key", "API 密钥", "API 金鑰") \
  /* Where a key was found, as a refused key's message names it and the providers page shows it: the program's credentials file, the process environment, a project's or the home folder's .env, the older credentials file, the signed-in account, a key typed into setup. */ \
  X(kKeySourceCredentials, "Kestrune credentials", "Kestrune 凭据", "Kestrune 憑證") \
  X(kKeySourceCredentialsFile, "Kestrune credentials (.env)", "Kestrune 凭据（.env）", "Kestrune 憑證（.env）") \
  X(kKeySourceEnvironment, "environment variable", "环境变量", "環境變數") \
  X(kKeySourceProjectEnv, "project .env", "项目的 .env", "專案的 .env") \
  X(kKeySourceLegacyCredentials, "legacy Kestrune credentials", "旧版 Kestrune 凭据", "舊版 Kestrune 憑證") \
  X(kKeySourceHomeEnv, "home .env", "主目录的 .env", "主目錄的 .env") \
  X(kKeySourceAccountSession, "Kestrune account session", "Kestrune 账户登录", "Kestrune 帳戶登入") \
  X(kKeySourceSetupPrompt, "setup prompt", "设置向导中的输入", "設定精靈中的輸入") \
  /* The model list refused with this HTTP status, with the service's words made safe to show after it where it gave any. Kept in English for the log. */ \
  X(kModelFetchStatusFmt, "fetch models: status %d", "获取模型列表失败：服务返回状态码 %d", "取得模型清單失敗：服務回傳狀態碼 %d") \
  X(kModelFetchStatusBodyFmt, "fetch models: status %d: %s", "获取模型列表失败：服务返回状态码 %d：%s", "取得模型清單失敗：服務回傳狀態碼 %d：%s") \
  /* The model list could not be asked for or read: no address, no key, a key the program will not send where the form points, the network or the request could not be made, the answer could not be read or was no model list. The cause follows where there is one. Kept in English for the log. */ \
  X(kModelFetchBaseURLRequired, "fetch models: base_url is required", "获取模型列表失败：需要填写 base_url", "取得模型清單失敗：需要填寫 base_url") \
  X(kModelFetchNoBaseURLFmt, "fetch models: provider %q has no base_url", "获取模型列表失败：服务商 %q 没有设置 base_url", "取得模型清單失敗：服務商 %q 沒有設定 base_url") \
  X(kModelFetchNoKeyFmt, "fetch models: provider %q has no API key (set %s in .env)", "获取模型列表失败：服务商 %q 没有 API 密钥（请在 .env 中设置 %s）", "取得模型清單失敗：服務商 %q 沒有 API 金鑰（請在 .env 中設定 %s）") \
  X(kModelFetchSaveBeforeKeyFmt, "fetch models: save provider %q before using the key in %s", "获取模型列表失败：请先保存服务商 %q，再使用 %s 中的密钥", "取得模型清單失敗：請先儲存服務商 %q，再使用 %s 中的金鑰") \
  X(kModelFetchKeyAddressRefusedFmt, "fetch models: refusing to send the key in %s to %q", "获取模型列表失败：不会将 %s 中的密钥发送到 %q", "取得模型清單失敗：不會將 %s 中的金鑰傳送到 %q") \
  X(kModelFetchKeyPlainHTTPFmt, "fetch models: refusing to send the key in %s over plain http to %s", "获取模型列表失败：不会通过未加密的 http 将 %s 中的密钥发送到 %s", "取得模型清單失敗：不會透過未加密的 http 將 %s 中的金鑰傳送到 %s") \
  X(kModelFetchNetworkFmt, "fetch models: network: %w", "获取模型列表失败：网络设置不可用：%w", "取得模型清單失敗：網路設定無法使用：%w") \
  /* An address that does not parse as a URL, as shown with its password hidden; the parser's reason stays in the log. */ \
  X(kURLNotValidFmt, "%q is not a valid address", "%q 不是有效的地址", "%q 不是有效的位址") \
  X(kModelFetchBuildRequestFmt, "fetch models: build request: %w", "获取模型列表失败：无法构造请求：%w", "取得模型清單失敗：無法建立請求：%w") \
  X(kModelFetchRequestFailedFmt, "fetch models: request failed: %w", "获取模型列表失败：请求未能完成：%w", "取得模型清單失敗：請求未能完成：%w") \
  X(kModelFetchReadResponseFmt, "fetch models: read response: %w", "获取模型列表失败：无法读取服务的回应：%w", "取得模型清單失敗：無法讀取服務的回應：%w") \
  X(kModelFetchDecodeResponseFmt, "fetch models: decode response: %w", "获取模型列表失败：服务的回应不是模型列表：%w", "取得模型清單失敗：服務的回應不是模型清單：%w") \
  X(kProviderStatusDiagFmt, "%s: status %d: %s", "%s：服务返回状态码 %d：%s", "%s：服務回傳狀態碼 %d：%s") \
  X(kProviderDiagBodyTimedOut, "error response body timed out", "读取服务的错误回应时超时", "讀取服務的錯誤回應時逾時") \
  X(kProviderDiagContextLength, "provider request context length exceeded", "请求超出了模型的上下文长度", "請求超出了模型的上下文長度") \
  X(kProviderDiagToolMismatch, "provider request tool calls are inconsistent", "请求中的工具调用前后不一致", "請求中的工具呼叫前後不一致") \
  X(kProviderDiagRedacted, "provider request details redacted", "服务拒绝了请求（其说明未显示）", "服務拒絕了請求（其說明未顯示）") \
  X(kProviderDiagModelNotFound, "provider request model not found", "服务没有请求的模型", "服務沒有請求的模型") \
  /* The address of a model service answered, with success or with a status, as no API does: with a web page (the provider's website where its API was meant, a proxy's page) or other text that is no JSON. The model list by the address it asked; a call by the provider's name and the address; what to check follows. */ \
  X(kModelFetchAnsweredWebPageFmt, "fetch models: %s answered with a web page, not the model service's API — check the base URL", "获取模型列表失败：%s 返回的是网页，而不是模型服务的 API — 请检查基础 URL", "取得模型清單失敗：%s 回傳的是網頁，而不是模型服務的 API — 請檢查基礎 URL") \
  X(kModelFetchAnsweredNotAPIFmt, "fetch models: %s answered with something other than the model service's API — check the base URL", "获取模型列表失败：%s 返回的内容不是模型服务的 API — 请检查基础 URL", "取得模型清單失敗：%s 回傳的內容不是模型服務的 API — 請檢查基礎 URL") \
  X(kModelFetchStatusWebPageFmt, "fetch models: %s answered HTTP %d with a web page, not the model service's API — check the base URL", "获取模型列表失败：%s 以 HTTP %d 返回了网页，而不是模型服务的 API — 请检查基础 URL", "取得模型清單失敗：%s 以 HTTP %d 回傳了網頁，而不是模型服務的 API — 請檢查基礎 URL") \
  X(kProviderAnsweredWebPageFmt, "%s: %s answered with a web page, not the model service's API — check the base URL in Settings › Models", "%s：%s 返回的是网页，而不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL", "%s：%s 回傳的是網頁，而不是模型服務的 API — 請在 設定 › 模型 中檢查基礎 URL") \
  X(kProviderAnsweredNotAPIFmt, "%s: %s answered with something other than the model service's API — check the base URL in Settings › Models", "%s：%s 返回的内容不是模型服务的 API — 请在 设置 › 模型 中检查基础 URL", "%s：%s 回傳的內容不是模型服務的 API — 請在 設定 › 模型 中檢查基礎 URL") \
  /* The balance service refused the key check: the HTTP status, then the service's own words as it wrote them (the key hidden in them). */ \
  X(kBalanceRefusedFmt, "balance: status %d: %s", "查询余额时服务返回状态码 %d：%s", "查詢餘額時服務回傳狀態碼 %d：%s") \
  X(kKnowledgeUnavailableFmt, "Orvel Knowledge unavailable: %w", "Orvel 知识库无法使用：%w", "Orvel 知識庫無法使用：%w") \
  X(kKnowledgeMigrationUnavailableFmt, "Orvel Knowledge migration unavailable: %w", "Orvel 知识库无法升级旧的知识，暂时不能使用：%w", "Orvel 知識庫無法升級舊的知識，暫時無法使用：%w") \
  X(kKnowledgeDesktopRuntimeUnavailable, "desktop runtime unavailable", "桌面窗口尚未就绪", "桌面視窗尚未就緒") \
  /* A knowledge backup file that cannot be read as one; the cause follows. */ \
  X(kKnowledgeBackupReadFmt, "read Kestrune knowledge backup: %w", "无法读取 Kestrune 知识备份：%w", "無法讀取 Kestrune 知識備份：%w") \
  X(kKnowledgeBackupTrailingValue, "unexpected trailing JSON value", "JSON 内容结束后还有多余的值", "JSON 內容結束後還有多餘的值") \
  /* Why an organisation with the model failed; the run's record keeps only its code. */ \
  X(kKnowledgeAIStoppedAnsweringSecondsFmt, "%s/%s stopped answering before it finished; an organisation waits for it at most %d seconds: %w", "%s/%s 在完成前停止了回应；一次整理最多等待 %d 秒：%w", "%s/%s 在完成前停止了回應；一次整理最多等待 %d 秒：%w") \
  X(kKnowledgeAIStoppedAnsweringMillisFmt, "%s/%s stopped answering before it finished; an organisation waits for it at most %d ms: %w", "%s/%s 在完成前停止了回应；一次整理最多等待 %d 毫秒：%w", "%s/%s 在完成前停止了回應；一次整理最多等待 %d 毫秒：%w") \
  X(kKnowledgeAIChangeSetInvalidFmt, "AI knowledge change set remained invalid after one bounded repair (%s)", "模型给出的知识改动在修正一次后仍然无效（%s）", "模型提供的知識變更在修正一次後仍然無效（%s）") \
  X(kKnowledgeAINoDurableOutput, "AI knowledge organization produced no durable output", "这次 AI 知识整理没有产生可保存的结果", "這次 AI 知識整理沒有產生可保存的結果") \
  /* An organisation's failure the run's record could not keep, or whose applied change could not be withdrawn: the failure first, then what went wrong after it. */ \
  X(kKnowledgeAIFailureNotRecordedFmt, "%v; persist compilation failure: %w", "%v；而且无法记下这次整理已失败：%w", "%v；而且無法記下這次整理已失敗：%w") \
  X(kKnowledgeAIRollbackFailedFmt, "%v; rollback compilation: %w", "%v；而且无法撤回这次整理：%w", "%v；而且無法撤回這次整理：%w") \
  X(kSaveImageTitle, "Save image", "保存图片", "儲存圖片") \
  X(kExportSessionTitle, "Export session", "导出会话", "匯出工作階段") \
  /* What a save dialog calls the kind of file it offers; a format's own name (Markdown, PDF, JSON) stays as it is. */ \
  X(kSaveFilterPngImage, "PNG image (*.png)", "PNG 图片 (*.png)", "PNG 圖片 (*.png)") \
  X(kSaveFilterByExtensionFmt, "%s files (*%s)", "%s 文件 (*%s)", "%s 檔案 (*%s)") \
  X(kSaveFilterAllFiles, "All files (*.*)", "所有文件 (*.*)", "所有檔案 (*.*)") \
  X(kChooseWorkspaceTitle, "Choose working folder", "选择工作文件夹", "選擇工作資料夾") \
  X(kChooseSkillsFolderTitle, "Choose skills folder", "选择 skills 文件夹", "選擇 skills 資料夾") \
  X(kChoosePluginFolderTitle, "Choose plugin folder", "选择插件包文件夹", "選擇插件包資料夾") \
  X(kStartingKestrune, "Starting Kestrune…", "正在启动 Kestrune…", "正在啟動 Kestrune…") \
  /* The system notifications a tab raises when the person is wanted or its turn ends. */ \
  X(kNotifyApprovalNeeded, "Approval needed", "需要你审批", "需要你核准") \
  X(kNotifyQuestion, "Question needs your answer", "有问题需要你回答", "有問題需要你回答") \
  X(kNotifyTurnFailed, "Turn failed", "回合失败", "回合失敗") \
  X(kNotifyTurnFinished, "Turn finished", "回合已完成", "回合已完成") \
  /* The window's menu bar: its menus and their items, as the notice of a window closed to the background names them. */ \
  X(kMenuFile, "File", "文件", "檔案") \
  X(kMenuSettings, "Settings", "设置", "設定") \
  X(kMenuDeveloperTools, "Toggle Developer Tools", "切换开发者工具", "切換開發人員工具") \
  X(kMenuShowKestrune, "Show Kestrune", "显示 Kestrune", "顯示 Kestrune") \
  X(kMenuQuitKestrune, "Quit Kestrune", "退出 Kestrune", "結束 Kestrune") \
  X(kMenuEdit, "Edit", "编辑", "編輯") \
  X(kMenuUndo, "Undo", "撤销", "復原") \
  X(kMenuRedo, "Redo", "重做", "取消復原") \
  X(kMenuCut, "Cut", "剪切", "剪下") \
  X(kMenuCopy, "Copy", "复制", "複製") \
  X(kMenuPaste, "Paste", "粘贴", "貼上") \
  X(kMenuPasteAndMatchStyle, "Paste and Match Style", "粘贴为纯文本", "貼上為純文字") \
  X(kMenuDelete, "Delete", "删除", "刪除") \
  X(kMenuSelectAll, "Select All", "全选", "全選") \
  X(kMenuWindow, "Window", "窗口", "視窗") \
  X(kMenuMinimize, "Minimize", "最小化", "最小化") \
  X(kMenuZoom, "Zoom", "缩放", "縮放") \
  X(kMenuFullScreen, "Full Screen", "全屏", "全螢幕") \
  X(kRunningInBackground, "Kestrune keeps running in the background, so scheduled prompts and chats go on. Start Kestrune again to bring the window back; to quit, choose Quit Kestrune in the File menu (Ctrl+Q). Settings, General, changes what closing the window does.", "Kestrune 仍在后台运行，定时提示词和聊天会继续。再次启动 Kestrune 可重新显示窗口；要退出，请在“文件”菜单中选择“退出 Kestrune”（Ctrl+Q）。可在“设置 > 通用”中更改关闭窗口时的行为。", "Kestrune 仍在背景執行，定時提示詞和聊天會繼續。再次啟動 Kestrune 可重新顯示視窗；要結束，請在「檔案」選單中選擇「結束 Kestrune」（Ctrl+Q）。可在「設定 > 一般」中變更關閉視窗時的行為。") \
  /* Scheduled prompts: the conversation of a run and what reaches a person who is not looking. */ \
  X(kHeartbeatTopicTitleFmt, "Scheduled: %s", "定时：%s", "定時：%s") \
  X(kHeartbeatWaitsApprovalFmt, "The scheduled prompt “%s” waits for your approval.", "定时提示词“%s”正在等待你的批准。", "定時提示詞「%s」正在等待你的核准。") \
  X(kHeartbeatWaitsAnswerFmt, "The scheduled prompt “%s” waits for your answer.", "定时提示词“%s”正在等待你的回答。", "定時提示詞「%s」正在等待你的回答。") \
  X(kHeartbeatWaitEndedFmt, "The scheduled prompt “%s” was stopped: nobody answered it within %d minutes.", "定时提示词“%s”已停止：%d 分钟内无人回应。", "定時提示詞「%s」已停止：%d 分鐘內無人回應。") \
  /* The device owner's password dialog, over the window, before a protected action. */ \
  X(kOwnerPasswordTitle, "Verify the device owner", "验证设备所有者", "驗證裝置擁有者") \
  X(kOwnerPasswordVerify, "Verify", "验证", "驗證") \
  X(kOwnerPasswordCancel, "Cancel", "取消", "取消") \
  X(kOwnerPasswordRetryNote, "The password is not correct. Try again.", "密码不正确，请重试。", "密碼不正確，請重試。") \
  X(kOwnerPasswordSystemAsksFmt, "This computer asks: “%s”", "这台电脑询问：“%s”", "這台電腦詢問：「%s」") \
  X(kOwnerPasswordSystemSaysFmt, "This computer says: “%s”", "这台电脑提示：“%s”", "這台電腦提示：「%s」") \
  X(kOwnerPasswordUncheckedTitle, "This computer could not check the password", "这台电脑无法核对密码", "這台電腦無法核對密碼") \
  X(kOwnerPasswordUncheckedTraced, \
    "The system's password check does not work for Kestrune while it runs under a debugger or tracer, so no password can be checked, right or wrong. Nothing was shown or changed. Run Kestrune normally, without the debugger or tracer, and try again.", \
    "Kestrune 在调试器或跟踪工具下运行时无法使用系统的密码核对，因此无论密码对错都无法核对。没有显示或更改任何内容。请不用调试器或跟踪工具、正常运行 Kestrune 后重试。", \
    "Kestrune 在偵錯器或追蹤工具下執行時無法使用系統的密碼核對，因此無論密碼對錯都無法核對。沒有顯示或變更任何內容。請不用偵錯器或追蹤工具、正常執行 Kestrune 後重試。") \
  X(kOwnerPasswordUncheckedNoNewPrivileges, \
    "The system's password check does not work for Kestrune because it was started with new privileges forbidden (as a service with NoNewPrivileges, or inside some sandboxes and containers), so no password can be checked, right or wrong. Nothing was shown or changed. Run Kestrune normally, without that restriction, and try again.", \
    "Kestrune 启动时被禁止获得新权限（例如作为设置了 NoNewPrivileges 的服务，或在某些沙箱和容器中），因此无法使用系统的密码核对，无论密码对错都无法核对。没有显示或更改任何内容。请在没有这项限制的情况下正常运行 Kestrune 后重试。", \
    "Kestrune 啟動時被禁止取得新權限（例如作為設定了 NoNewPrivileges 的服務，或在某些沙箱和容器中），因此無法使用系統的密碼核對，無論密碼對錯都無法核對。沒有顯示或變更任何內容。請在沒有這項限制的情況下正常執行 Kestrune 後重試。") \
  X(kOwnerPasswordUnchecked, \
    "The system's password check is not available to Kestrune, so no password can be checked, right or wrong. Nothing was shown or changed. Run Kestrune normally and try again; if this stays, ask whoever looks after this computer.", \
    "Kestrune 无法使用系统的密码核对，因此无论密码对错都无法核对。没有显示或更改任何内容。请正常运行 Kestrune 后重试；如果问题依旧，请联系这台电脑的管理员。", \
    "Kestrune 無法使用系統的密碼核對，因此無論密碼對錯都無法核對。沒有顯示或變更任何內容。請正常執行 Kestrune 後重試；如果問題依舊，請聯絡這台電腦的管理員。") \
  X(kOwnerPasswordUncheckedProcessLimit, \
    "The system's password check could not start its helper, because your user already has as many processes as this computer allows, so no password could be checked, right or wrong. Nothing was shown or changed. Close some programs or windows and try again.", \
    "系统的密码核对无法启动它的辅助程序，因为你的用户已达到这台电脑允许的进程数上限，因此无论密码对错都无法核对。没有显示或更改任何内容。请关闭一些程序或窗口后重试。", \
    "系統的密碼核對無法啟動它的輔助程式，因為你的使用者已達到這台電腦允許的行程數上限，因此無論密碼對錯都無法核對。沒有顯示或變更任何內容。請關閉一些程式或視窗後重試。") \
  /* The protected knowledge confirmation. */ \
  X(kProtectedConfirmTitle, "Confirm a protected knowledge action", "确认受保护知识操作", "確認受保護知識操作") \
  X(kProtectedConfirmContinue, "Continue", "继续", "繼續") \
  X(kProtectedConfirmCancel, "Cancel", "取消", "取消") \
  X(kProtectedConfirmQuestionFmt, "%s? This confirmation allows this one action only.", "是否%s？此确认仅授权当前这一次操作。", "是否%s？此確認僅授權目前這一次操作。") \
  X(kProtectedConfirmServiceFmt, "Service: %s", "服务：%s", "服務：%s") \
  X(kProtectedConfirmAccountFmt, "Account: %s", "账户：%s", "帳戶：%s") \
  X(kProtectedConfirmItemFmt, "Item: …%s", "条目：…%s", "條目：…%s") \
  X(kProtectedConfirmScopeFmt, "Scope: %s", "范围：%s", "範圍：%s") \
  X(kProtectedNoService, "no service named", "未标注服务", "未標註服務") \
  X(kProtectedNoAccount, "no account named", "未标注账户", "未標註帳戶") \
  X(kProtectedActionCopy, "Copy this protected value", "复制这个受保护值", "複製這個受保護值") \
  X(kProtectedActionReveal, "Show this protected value", "显示这个受保护值", "顯示這個受保護值") \
  X(kProtectedActionDelete, "Delete this protected item", "删除这个受保护条目", "刪除這個受保護條目") \
  X(kProtectedActionHandle, "Let the current tool use this protected item once", "允许当前工具一次性使用这个受保护条目", "允許目前工具一次性使用這個受保護條目") \
  X(kProtectedActionSave, "Save this protected item", "保存这个受保护条目", "儲存這個受保護條目") \
  X(kProtectedActionExport, "Export protected knowledge", "导出受保护知识", "匯出受保護知識") \
  X(kProtectedActionImport, "Import protected knowledge", "导入受保护知识", "匯入受保護知識") \
  X(kProtectedActionAudit, "Review the protected knowledge audit", "查看受保护知识审计", "檢視受保護知識稽核") \
  X(kProtectedActionMetadata, "Read the protected items' local metadata", "读取受保护条目的本机元数据", "讀取受保護條目的本機中繼資料") \
  X(kProtectedActionRetry, "Retry setting up protected knowledge", "重试初始化受保护知识", "重試初始化受保護知識") \
  X(kProtectedActionSettingsRead, "Read the protected knowledge settings", "读取受保护知识设置", "讀取受保護知識設定") \
  X(kProtectedActionSettingsChange, "Change the protected knowledge settings", "更改受保护知识设置", "變更受保護知識設定") \
  X(kProtectedActionGrantChange, "Change the protected knowledge grants", "更改受保护知识的授权", "變更受保護知識的授權") \
  X(kProtectedActionStartNewVault, "Give up the protected knowledge state that cannot be read and start a new, empty vault", "放弃无法读取的受保护知识状态，开始一个新的空保险库", "放棄無法讀取的受保護知識狀態，開始一個新的空保險庫") \
  X(kProtectedActionModelUse, "Send this sensitive content to the current model under the current sensitive policy", "按当前敏感策略向当前模型发送这些敏感内容", "按目前敏感策略向目前模型傳送這些敏感內容") \
  X(kProtectedActionOther, "Use protected knowledge", "使用受保护知识", "使用受保護知識") \
  X(kAuthSave, "Verify to save protected knowledge", "验证后保存受保护知识", "驗證後儲存受保護知識") \
  X(kAuthReveal, "Verify to show protected knowledge", "验证后显示受保护知识", "驗證後顯示受保護知識") \
  X(kAuthCopy, "Verify to copy protected knowledge", "验证后复制受保护知识", "驗證後複製受保護知識") \
  X(kAuthDelete, "Verify to delete protected knowledge", "验证后删除受保护知识", "驗證後刪除受保護知識") \
  X(kAuthExport, "Verify to export protected knowledge", "验证后导出受保护知识", "驗證後匯出受保護知識") \
  X(kAuthImport, "Verify to import protected knowledge", "验证后导入受保护知识", "驗證後匯入受保護知識") \
  X(kAuthHandle, "Verify to let a tool use protected knowledge once", "验证后允许一次工具使用受保护知识", "驗證後允許一次工具使用受保護知識") \
  X(kAuthSettings, "Verify to change the protected knowledge settings", "验证后更新受保护知识设置", "驗證後更新受保護知識設定") \
  /* Knowledge organised by a model. */ \
  X(kAIScopeProject, "The allowed sources of this project", "当前项目的已授权来源", "目前專案的已授權來源") \
  X(kAIScopeGlobal, "The allowed sources among all knowledge", "全部知识中已授权的来源", "全部知識中已授權的來源") \
  X(kAISensitivityNotice, "The content goes to the knowledge model above; only the allowed sources and evidence below are included. Ordinary results are checked and written at once; high-impact content waits for your confirmation.", "内容将发送到上述知识整理模型；只包含下列已授权来源与证据。普通整理结果校验后一次写入，高影响内容单独留待确认。", "內容將傳送到上述知識整理模型；只包含下列已授權來源與證據。一般整理結果校驗後一次寫入，高影響內容單獨留待確認。") \
  /* Bot connections. */ \
  X(kBotRuntimeNotStarted, "bot runtime is not started", "机器人运行时尚未启动", "機器人執行階段尚未啟動") \
  X(kBotRuntimeNoConfig, "config is unavailable", "配置不可用", "設定不可用") \
  X(kBotRuntimeDisabled, "bot is disabled", "机器人已停用", "機器人已停用") \
  X(kBotRuntimeBlocked, "bot requires an allowlist, pairing, or allow_all=true", "机器人需要白名单、配对或 allow_all=true", "機器人需要允許清單、配對或 allow_all=true") \
  X(kBotRuntimeNoChannels, "no bot channels enabled", "未启用任何机器人渠道", "未啟用任何機器人管道") \
  X(kBotRuntimeNoAdapters, "no bot adapters configured", "未配置任何机器人适配器", "未設定任何機器人配接器") \
  X(kBotRuntimeRunningFmt, "%d bot connection(s) running", "%d 个机器人连接正在运行", "%d 個機器人連線正在執行") \
  X(kBotRuntimeDegradedFmt, "%d bot connection(s) running; %d failed to start: %s", "%d 个机器人连接正在运行；%d 个启动失败：%s", "%d 個機器人連線正在執行；%d 個啟動失敗：%s") \
  /* A connection that did not start, by its id, and the WeChat adapter's own reason it could not: no token to poll with. */ \
  X(kBotStartAdapterFmt, "start adapter %s: %w", "启动连接 %s：%w", "啟動連線 %s：%w") \
  X(kBotWeixinTokenMissing, "weixin token is not configured and no saved weixin account is available", "未配置微信令牌，也没有已保存的微信账号", "未設定微信權杖，也沒有已儲存的微信帳號") \
  X(kBotFeishuNotConfiguredFmt, "feishu app_id or %s is not configured", "未配置飞书的 app_id 或 %s", "未設定飛書的 app_id 或 %s") \
  X(kBotWeixinTokenVariableUnsetFmt, "%s not set and no saved weixin account is available", "%s 未设置，也没有已保存的微信账号", "%s 未設定，也沒有已儲存的微信帳號") \
  X(kBotTestMessage, "Kestrune bot test message: connecting and sending work.", "Kestrune 机器人测试消息：连接和发送链路可用。", "Kestrune 機器人測試訊息：連線和傳送鏈路可用。") \
  X(kBotConnectionDisabled, "The connection is saved but not turned on.", "连接已保存但未启用。", "連線已儲存但未啟用。") \
  X(kBotVariableUnsetFmt, "%s is not set.", "%s 未设置。", "%s 未設定。") \
  X(kBotVariableUnsetNoLoginFmt, "%s is not set, and no saved sign-in was found.", "%s 未设置，且未找到已保存的登录凭据。", "%s 未設定，且未找到已儲存的登入憑據。") \
  X(kBotNoWeixinLogin, "No saved WeChat sign-in was found.", "未找到已保存的微信登录凭据。", "未找到已儲存的微信登入憑據。") \
  X(kBotConfigSaved, "The connection settings are saved.", "连接配置已保存。", "連線設定已儲存。") \
  X(kBotNotConnectedYet, "The connection is not finished yet.", "连接还未完成。", "連線還未完成。") \
  X(kBotConnectionMissing, "No such connection.", "未找到连接。", "未找到連線。") \
  X(kBotTestUnsupported, "This channel cannot send a test message from the desktop; run the check to test its settings.", "当前渠道暂不支持桌面端主动发送测试消息，可使用诊断检查基础配置。", "目前管道暫不支援桌面端主動傳送測試訊息，可使用診斷檢查基礎設定。") \
  X(kBotTestTargetMissing, "Enter a test chat ID before sending a test message.", "请输入测试会话 ID 后再发送测试消息。", "請輸入測試工作階段 ID 後再傳送測試訊息。") \
  X(kBotTestSentNotRemembered, "The test message was sent, but this chat could not be kept as the next test's target.", "测试消息已发送，但无法保存该会话作为下次测试目标。", "測試訊息已傳送，但無法儲存該工作階段作為下次測試目標。") \
  X(kBotTestSent, "The test message was sent.", "测试消息已发送。", "測試訊息已傳送。") \
  X(kBotTestSentWithIDFmt, "The test message was sent. Message ID: %s", "测试消息已发送。 Message ID: %s", "測試訊息已傳送。 Message ID: %s") \
  X(kBotWeixinScanned, "Scanned; confirm in WeChat.", "已扫码，请在微信里确认。", "已掃碼，請在微信裡確認。") \
  X(kBotWeixinRedirect, "Scanned; switching to another WeChat sign-in server.", "已扫码，正在切换微信授权节点。", "已掃碼，正在切換微信授權節點。") \
  X(kBotWaitingForScan, "Waiting for the code to be scanned.", "等待扫码。", "等待掃碼。") \
  X(kBotRuntimeNotReceivingFmt, "%s; %d not receiving: %s", "%s；%d 个连接收不到消息：%s", "%s；%d 個連線收不到訊息：%s") \
  X(kBotWeixinCodeChars, "A verification code holds only letters and digits.", "验证码只能包含字母和数字。", "驗證碼只能包含字母和數字。") \
  X(kBotWeixinNeedCode, "Enter the verification code WeChat shows on your phone.", "请输入手机微信上显示的验证码。", "請輸入手機微信上顯示的驗證碼。") \
  X(kBotWeixinWrongCode, "That verification code was not right; enter the code WeChat shows on your phone again.", "验证码不正确，请重新输入手机微信上显示的验证码。", "驗證碼不正確，請重新輸入手機微信上顯示的驗證碼。") \
  X(kBotWeixinCodeBlocked, "The verification code was wrong too often, so this connection has ended; start again and scan a new code.", "验证码错误次数过多，本次连接已结束，请重新开始扫码。", "驗證碼錯誤次數過多，本次連線已結束，請重新開始掃碼。") \
  X(kBotWeixinBoundAlready, "This WeChat bot is already connected on this computer; its saved sign-in is used, no new scan is needed.", "这个微信机器人已经绑定在本机，继续使用已保存的登录，无需再次扫码。", "這個微信機器人已經綁定在本機，繼續使用已儲存的登入，無需再次掃碼。") \
  X(kBotCheckingSignIn, "Checking the sign-in.", "正在检查授权状态。", "正在檢查授權狀態。") \
  X(kBotWeixinLoginExpired, "The WeChat login of this bot has expired. Log in again with the QR code in the bot settings; the bot checks again within an hour.", "此机器人的微信登录已过期。请在机器人设置中重新扫码登录；机器人会在一小时内再次检查。", "此機器人的微信登入已過期。請在機器人設定中重新掃碼登入；機器人會在一小時內再次檢查。") \
  X(kBotQQClosedForGoodFmt, "QQ closed the bot's connection with code %d: %s. It is not reconnected until the bot is started again.", "QQ 以代码 %d 关闭了机器人的连接：%s。在机器人重新启动之前不会再连接。", "QQ 以代碼 %d 關閉了機器人的連線：%s。在機器人重新啟動之前不會再連線。") \
  X(kBotQQClosedUnknownOpcode, "the gateway did not understand an opcode the adapter sent", "网关无法识别适配器发送的操作码", "閘道無法識別配接器傳送的操作碼") \
  X(kBotQQClosedUnknownFrame, "the gateway did not understand a frame the adapter sent", "网关无法识别适配器发送的数据帧", "閘道無法識別配接器傳送的資料框") \
  X(kBotQQClosedShard, "the gateway refused the shard the adapter asked for", "网关拒绝了适配器请求的分片", "閘道拒絕了配接器請求的分片") \
  X(kBotQQClosedTooManyGuilds, "the bot is in too many guilds for one connection", "机器人加入的频道过多，一个连接无法承载", "機器人加入的頻道過多，一個連線無法承載") \
  X(kBotQQClosedVersion, "the gateway refused the protocol version", "网关拒绝了协议版本", "閘道拒絕了協定版本") \
  X(kBotQQClosedInvalidIntents, "the gateway refused the intents the bot asked for as invalid", "网关认为机器人请求的事件订阅（intents）无效，拒绝了连接", "閘道認為機器人請求的事件訂閱（intents）無效，拒絕了連線") \
  X(kBotQQClosedDisallowedIntents, "the bot asked for events it has no right to (a public-domain bot may not hear every channel message); set whether it is a private-domain bot, or the intents it was granted, in its settings", "机器人请求了无权接收的事件（公域机器人不能接收频道中的每条消息）；请在它的设置中指定它是否为私域机器人，或它已获授予的事件订阅（intents）", "機器人請求了無權接收的事件（公域機器人不能接收頻道中的每則訊息）；請在它的設定中指定它是否為私域機器人，或它已獲授予的事件訂閱（intents）") \
  X(kBotQQClosedTakenDown, "the bot has been taken down by the platform and may only connect to the sandbox", "机器人已被平台下架，只能连接沙箱环境", "機器人已被平台下架，只能連線沙箱環境") \
  X(kBotQQClosedBanned, "the bot has been banned by the platform", "机器人已被平台封禁", "機器人已被平台封禁") \
  X(kBotQQAppIDEmpty, "qq app_id is empty", "QQ 的 app_id 为空", "QQ 的 app_id 為空") \
  X(kBotQQAppSecretEmptyFmt, "qq app secret is empty: set the %s environment variable", "QQ 应用密钥为空：请设置环境变量 %s", "QQ 應用程式密鑰為空：請設定環境變數 %s") \
  X(kBotFeishuWebhookNeedsAppID, "feishu webhook needs the app id", "飞书 webhook 需要填写 app id", "飛書 webhook 需要填寫 app id") \
  X(kBotFeishuWebhookBadPortFmt, "feishu webhook port %d is not a port", "飞书 webhook 端口 %d 不是有效的端口", "飛書 webhook 連接埠 %d 不是有效的連接埠") \
  X(kBotFeishuWebhookNeedsToken, "feishu webhook needs the verification token", "飞书 webhook 需要填写 verification token", "飛書 webhook 需要填寫 verification token") \
  X(kBotFeishuWebhookNoToken, "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event endpoint", "飞书：webhook 模式需要设置 verification_token，否则不会开放一个无需验证的事件端点", "飛書：webhook 模式需要設定 verification_token，否則不會開放一個無需驗證的事件端點") \
  X(kBotWeixinScanPrompt, "Scan the code with WeChat to connect.", "请使用微信扫码完成连接。", "請使用微信掃碼完成連線。") \
  X(kBotWeixinName, "WeChat", "微信", "微信") \
  X(kBotWeixinConnected, "WeChat is connected.", "微信已连接。", "微信已連線。") \
  X(kBotFeishuName, "Feishu", "飞书", "飛書") \
  X(kBotConnectedFmt, "%s is connected.", "%s 已连接。", "%s 已連線。") \
  X(kBotFeishuAnswerIncomplete, "The Feishu/Lark sign-in answer has no device code or QR code address.", "飞书/Lark 授权响应缺少 device_code 或二维码 URL。", "飛書/Lark 授權回應缺少 device_code 或 QR 碼 URL。") \
  X(kBotFeishuWaitingForScan, "Waiting for the code to be scanned and allowed.", "等待扫码授权。", "等待掃碼授權。") \
  X(kBotFeishuIsLark, "This is a Lark sign-in; still waiting for it to finish.", "已识别为 Lark 授权，继续等待授权完成。", "已識別為 Lark 授權，繼續等待授權完成。") \
  X(kBotFeishuWaiting, "Waiting for the sign-in to finish.", "等待授权完成。", "等待授權完成。") \
  X(kBotFeishuUntrustedAddress, "The Feishu/Lark sign-in QR code address is not trusted", "飞书/Lark 授权二维码地址不受信任", "飛書/Lark 授權 QR 碼位址不受信任") \
  X(kBotForwardApprovalFmt, "⚠️ An action waits for your approval in the Kestrune desktop app: %s — %s\nPlease go back to the desktop window.", "⚠️ 需要在 Kestrune 桌面端批准操作: %s — %s\n请回到桌面窗口处理。", "⚠️ 需要在 Kestrune 桌面端核准操作: %s — %s\n請回到桌面視窗處理。") \
  X(kBotForwardQuestionFmt, "❓ A question waits for your answer in the Kestrune desktop app:\n%s\nPlease go back to the desktop window.", "❓ 需要在 Kestrune 桌面端回答问题:\n%s\n请回到桌面窗口处理。", "❓ 需要在 Kestrune 桌面端回答問題:\n%s\n請回到桌面視窗處理。") \
  X(kBotForwardCompacting, "🔄 Compacting the context...", "🔄 正在压缩上下文...", "🔄 正在壓縮上下文...") \
  X(kBotFeishuUntrustedPort, "The Feishu/Lark sign-in QR code port is not trusted", "飞书/Lark 授权二维码端口不受信任", "飛書/Lark 授權 QR 碼連接埠不受信任") \
  /* A connection's install as its dialog says it: an install the registry no longer holds or that ran out of time, and the accounts and login services' refusals, their status and their own words as values. */ \
  X(kBotInstallNotFound, "install session not found", "找不到这次添加连接的会话：它已结束或已过期", "找不到這次新增連線的工作階段：它已結束或已過期") \
  X(kBotInstallExpired, "install session expired", "这次添加连接的会话已过期", "這次新增連線的工作階段已過期") \
  X(kBotFeishuRegistrationRefusedFmt, "HTTP %d: %s", "飞书/Lark 账号服务拒绝了请求（HTTP %d）：%s", "飛書/Lark 帳號服務拒絕了請求（HTTP %d）：%s") \
  X(kBotFeishuRegistrationStatusFmt, "HTTP %d", "飞书/Lark 账号服务答复了错误状态（HTTP %d）", "飛書/Lark 帳號服務答覆了錯誤狀態（HTTP %d）") \
  X(kBotFeishuRegistrationNotJSONFmt, "decode feishu registration response: HTTP %d", "飞书/Lark 账号服务的答复无法读取（HTTP %d）", "飛書/Lark 帳號服務的答覆無法讀取（HTTP %d）") \
  X(kBotFeishuQRBadEscapeFmt, "invalid URL escape in query %q", "二维码地址的查询部分有无效的转义：%q", "QR 碼位址的查詢部分有無效的跳脫字元：%q") \
  X(kBotWeixinFetchQRFmt, "fetch qr code: %w", "获取微信二维码：%w", "取得微信 QR 碼：%w") \
  X(kBotWeixinQRMissing, "weixin qr response missing qrcode", "微信的答复中没有二维码", "微信的答覆中沒有 QR 碼") \
  X(kBotWeixinLoginMissing, "weixin login session is missing", "找不到这次微信登录", "找不到這次微信登入") \
  X(kBotWeixinQRExpired, "weixin qr code expired; rerun login", "微信二维码已过期，请重新开始登录", "微信 QR 碼已過期，請重新開始登入") \
  X(kBotWeixinLoginCodeBlocked, "weixin login stopped: too many wrong verification codes were entered; start the login again for a new QR code", "微信登录已停止：输错验证码的次数过多；请重新开始登录以获取新的二维码", "微信登入已停止：輸錯驗證碼的次數過多；請重新開始登入以取得新的 QR 碼") \
  X(kBotWeixinLoginBoundAlready, "weixin login stopped: this WeChat bot is already bound to this computer; its saved login is kept and used", "微信登录已停止：这个微信机器人已绑定在本机；继续使用已保存的登录", "微信登入已停止：這個微信機器人已綁定在本機；繼續使用已儲存的登入") \
  X(kBotWeixinRedirectUntrustedFmt, "weixin redirect host %q is not trusted", "微信授权节点 %q 不受信任", "微信授權節點 %q 不受信任") \
  X(kBotWeixinConfirmedIncomplete, "weixin qr confirmed but credential payload is incomplete", "微信已确认扫码，但答复中的登录凭据不完整", "微信已確認掃碼，但答覆中的登入憑據不完整") \
  X(kBotWeixinBaseUntrustedFmt, "weixin base url %q is not trusted", "微信服务地址 %q 不受信任", "微信服務位址 %q 不受信任") \
  X(kBotWeixinResultIncomplete, "weixin login result is incomplete", "微信登录结果不完整", "微信登入結果不完整") \
  X(kBotWeixinHTTPFmt, "HTTP %d: %s", "微信服务答复 HTTP %d：%s", "微信服務答覆 HTTP %d：%s") \
  /* Why a reply did not reach a chat, kept with the connection's health and said again whenever the bots page reads it: the platform's status, codes and own words as values. */ \
  X(kBotWeixinServiceRefusedFmt, "weixin service refused the request: HTTP %d: %s", "微信服务拒绝了请求（HTTP %d）：%s", "微信服務拒絕了請求（HTTP %d）：%s") \
  /* Why the last poll for messages failed, kept while the poll is retried and said on the connection's row whenever the bots page reads it: the service's codes and own words as values. */ \
  X(kBotWeixinPollFailedFmt, "getupdates error ret=%d errcode=%d: %s", "微信未能收取消息（ret=%d errcode=%d）：%s", "微信未能收取訊息（ret=%d errcode=%d）：%s") \
  X(kBotWeixinSendFailedFmt, "sendmessage error ret=%d errcode=%d: %s", "微信未能发送消息（ret=%d errcode=%d）：%s", "微信未能傳送訊息（ret=%d errcode=%d）：%s") \
  /* A typing indicator the service did not take: the service's codes and own words as values. */ \
  X(kBotWeixinTypingTicketFailedFmt, "getconfig gave no typing ticket ret=%d errcode=%d: %s", "微信没有给出“正在输入”所需的凭据（ret=%d errcode=%d）：%s", "微信沒有給出「正在輸入」所需的憑據（ret=%d errcode=%d）：%s") \
  X(kBotWeixinTypingFailedFmt, "sendtyping error ret=%d errcode=%d: %s", "微信未能显示“正在输入”（ret=%d errcode=%d）：%s", "微信未能顯示「正在輸入」（ret=%d errcode=%d）：%s") \
  X(kBotWeixinPollNotJSON, "getupdates answer is not JSON", "微信对收取消息的答复不是 JSON", "微信對收取訊息的答覆不是 JSON") \
  X(kBotWeixinAnswerNotObject, "weixin answer is not a JSON object", "微信服务的答复不是 JSON 对象", "微信服務的答覆不是 JSON 物件") \
  /* The saved WeChat accounts' files: a path and the system's cause as values. */ \
  X(kBotWeixinNoStateRoot, "kestrune user config dir is unavailable", "找不到 Kestrune 的用户配置目录", "找不到 Kestrune 的使用者設定目錄") \
  X(kBotWeixinAccountUnsafeFmt, "unsafe weixin account file %q", "微信账号文件 %q 不安全，未读取", "微信帳號檔案 %q 不安全，未讀取") \
  X(kBotWeixinAccountOpenFmt, "open %s: %w", "无法打开微信账号文件 %s：%w", "無法開啟微信帳號檔案 %s：%w") \
  X(kBotWeixinAccountReadFmt, "read %s: %w", "无法读取微信账号文件 %s：%w", "無法讀取微信帳號檔案 %s：%w") \
  X(kBotWeixinAccountTooLargeFmt, "read %s: file too large", "微信账号文件 %s 过大，不是账号文件", "微信帳號檔案 %s 過大，不是帳號檔案") \
  X(kBotWeixinAccountNotObjectFmt, "json: cannot unmarshal %s into weixin account", "微信账号文件的内容不是对象（而是 %s）", "微信帳號檔案的內容不是物件（而是 %s）") \
  X(kBotWeixinAccountDirOpenFmt, "open %s: %w", "无法打开微信账号文件夹 %s：%w", "無法開啟微信帳號資料夾 %s：%w") \
  X(kBotWeixinNoSavedAccount, "no saved weixin account", "没有已保存的微信账号", "沒有已儲存的微信帳號") \
  /* A file or image a chat sent that could not be fetched: the host's HTTP status as a value. */ \
  X(kBotMediaHTTPFmt, "download media: HTTP %d", "下载附件失败：HTTP %d", "下載附件失敗：HTTP %d") \
  /* The bots' local control server that cannot start: its address as the settings give it, what is wrong with it, and what listening on it met. */ \
  X(kBotControlAddrNotHostPortFmt, "bot control addr must be host:port on loopback: %w", "机器人控制服务的地址必须是回环地址上的“主机:端口”：%w", "機器人控制服務的位址必須是回送位址上的「主機:連接埠」：%w") \
  X(kBotControlAddrNotLoopbackFmt, "bot control addr must bind to loopback, got %q", "机器人控制服务只能监听回环地址，而设置的是 %q", "機器人控制服務只能監聽回送位址，而設定的是 %q") \
  X(kBotControlAddrMissingPortFmt, "address %s: missing port in address", "地址 %s 缺少端口", "位址 %s 缺少連接埠") \
  X(kBotControlAddrMissingBracketFmt, "address %s: missing ']' in address", "地址 %s 缺少“]”", "位址 %s 缺少「]」") \
  X(kBotControlAddrTooManyColonsFmt, "address %s: too many colons in address", "地址 %s 中的冒号太多", "位址 %s 中的冒號太多") \
  X(kBotControlAddrUnexpectedOpenFmt, "address %s: unexpected '[' in address", "地址 %s 中有多余的“[”", "位址 %s 中有多餘的「[」") \
  X(kBotControlAddrUnexpectedCloseFmt, "address %s: unexpected ']' in address", "地址 %s 中有多余的“]”", "位址 %s 中有多餘的「]」") \
  X(kBotControlStartFmt, "start bot control server: %w", "无法启动机器人控制服务：%w", "無法啟動機器人控制服務：%w") \
  X(kBotControlListenFmt, "listen tcp %s: %w", "无法监听 %s：%w", "無法監聽 %s：%w") \
  X(kBotControlInvalidPortFmt, "listen tcp %s: invalid port", "无法监听 %s：端口无效", "無法監聽 %s：連接埠無效") \
  X(kBotControlBindFailedFmt, "listen tcp %s: bind failed", "无法监听 %s", "無法監聽 %s") \
  X(kBotMediaEmptyURL, "empty media URL", "附件链接为空", "附件連結為空") \
  X(kBotMediaSize, "media must be between 1 byte and 25 MB", "附件大小须在 1 字节到 25 MB 之间", "附件大小須在 1 位元組到 25 MB 之間") \
  X(kBotFeishuSendFailedFmt, "feishu send error: %s", "飞书未能发送消息：%s", "飛書未能傳送訊息：%s") \
  X(kBotFeishuSendEmpty, "feishu send error: empty response", "飞书未能发送消息：答复为空", "飛書未能傳送訊息：答覆為空") \
  X(kBotFeishuChatIDEmpty, "feishu chat_id is empty", "飞书的 chat_id 为空", "飛書的 chat_id 為空") \
  X(kBotFeishuAPINotJSONFmt, "feishu api: HTTP %d with a body that is not JSON", "飞书接口答复 HTTP %d，但内容不是 JSON", "飛書介面答覆 HTTP %d，但內容不是 JSON") \
  X(kBotFeishuTokenNotJSONFmt, "feishu tenant access token: HTTP %d with a body that is not JSON", "获取飞书访问令牌：答复 HTTP %d，但内容不是 JSON", "取得飛書存取權杖：答覆 HTTP %d，但內容不是 JSON") \
  X(kBotFeishuTokenRefusedFmt, "feishu tenant access token: %s (code %d)", "获取飞书访问令牌：%s (code %d)", "取得飛書存取權杖：%s (code %d)") \
  X(kBotFeishuTokenNoneFmt, "feishu tenant access token: no token (code %d)", "获取飞书访问令牌：答复中没有令牌 (code %d)", "取得飛書存取權杖：答覆中沒有權杖 (code %d)") \
  X(kBotQQMessageNotUTF8, "qq gateway sent a message that is not valid UTF-8", "QQ 网关发来的消息不是有效的 UTF-8 文本", "QQ 閘道傳來的訊息不是有效的 UTF-8 文字") \
  X(kBotQQAPIErrorFmt, "qq api error %d: %s", "QQ 接口错误 %d：%s", "QQ 介面錯誤 %d：%s") \
  X(kBotQQSendAnswerEmpty, "decode send response: unexpected end of JSON input", "无法读取 QQ 对发送消息的答复：答复为空", "無法讀取 QQ 對傳送訊息的答覆：答覆為空") \
  X(kBotQQSendAnswerNotObject, "decode send response: not a JSON object", "无法读取 QQ 对发送消息的答复：答复不是 JSON 对象", "無法讀取 QQ 對傳送訊息的答覆：答覆不是 JSON 物件") \
  X(kBotQQSendAnswerBadID, "decode send response: id is not a string", "无法读取 QQ 对发送消息的答复：id 不是字符串", "無法讀取 QQ 對傳送訊息的答覆：id 不是字串") \
  X(kBotQQSendAnswerBadTimestamp, "decode send response: timestamp is neither a number nor a string", "无法读取 QQ 对发送消息的答复：timestamp 既不是数字也不是字符串", "無法讀取 QQ 對傳送訊息的答覆：timestamp 既不是數字也不是字串") \
  X(kBotQQNoMoreReplies, "qq takes no more replies to this message: the reply was not sent", "QQ 不再接受对这条消息的回复：回复未发送", "QQ 不再接受對這則訊息的回覆：回覆未傳送") \
  X(kBotQQReplyLimitFmt, "qq refused more replies to this message (limit reached): %d of %d parts of the answer were not delivered: %w", "QQ 拒绝了对这条消息的更多回复（已达上限）：%d 段回答未送达（共 %d 段）：%w", "QQ 拒絕了對這則訊息的更多回覆（已達上限）：%d 段回答未送達（共 %d 段）：%w") \
  X(kBotQQTokenRefusedFmt, "qq token api error %d: %s", "QQ 拒绝发放访问令牌（%d）：%s", "QQ 拒絕核發存取權杖（%d）：%s") \
  X(kBotQQTokenNotObject, "decode token response: not a JSON object", "无法读取 QQ 的令牌答复：不是 JSON 对象", "無法讀取 QQ 的權杖答覆：不是 JSON 物件") \
  X(kBotQQTokenNotString, "decode token response: access_token is not a string", "无法读取 QQ 的令牌答复：access_token 不是字符串", "無法讀取 QQ 的權杖答覆：access_token 不是字串") \
  X(kBotQQTokenEmpty, "empty access token", "QQ 返回的访问令牌为空", "QQ 傳回的存取權杖為空") \
  X(kBotQQTokenLifetimeSyntaxFmt, "strconv.Atoi: parsing %q: invalid syntax", "%q 不是整数", "%q 不是整數") \
  X(kBotQQTokenLifetimeRangeFmt, "strconv.Atoi: parsing %q: value out of range", "%q 超出整数的范围", "%q 超出整數的範圍") \
  X(kBotQQTokenLifetimeBadFmt, "invalid qq token expires_in %q: %w", "无法读取 QQ 的令牌答复：有效期 expires_in 的值 %q 无效：%w", "無法讀取 QQ 的權杖答覆：有效期 expires_in 的值 %q 無效：%w") \
  X(kBotQQTokenLifetimeTypeFmt, "invalid qq token expires_in type %s", "无法读取 QQ 的令牌答复：有效期 expires_in 是%s，不是数字或文本", "無法讀取 QQ 的權杖答覆：有效期 expires_in 是%s，不是數字或文字") \
  X(kBotQQJSONBool, "bool", "布尔值", "布林值") \
  X(kBotQQJSONArray, "[]interface {}", "数组", "陣列") \
  X(kBotQQJSONObject, "map[string]interface {}", "对象", "物件") \
  X(kBotQQGatewayFrameNotObject, "decode gateway frame: not a JSON object", "无法读取 QQ 网关的数据帧：不是 JSON 对象", "無法讀取 QQ 閘道的資料框：不是 JSON 物件") \
  X(kBotQQGatewayFrameBadOp, "decode gateway frame: op is not an integer", "无法读取 QQ 网关的数据帧：op 不是整数", "無法讀取 QQ 閘道的資料框：op 不是整數") \
  X(kBotQQGatewayFrameBadSeq, "decode gateway frame: s is not an integer", "无法读取 QQ 网关的数据帧：s 不是整数", "無法讀取 QQ 閘道的資料框：s 不是整數") \
  X(kBotQQGatewayFrameBadType, "decode gateway frame: t is not a string", "无法读取 QQ 网关的数据帧：t 不是字符串", "無法讀取 QQ 閘道的資料框：t 不是字串") \
  X(kBotQQGatewayDialFmt, "dial gateway: %w", "连接 QQ 网关：%w", "連線 QQ 閘道：%w") \
  X(kBotQQGatewayReadHelloFmt, "read hello: %w", "读取 QQ 网关的 hello：%w", "讀取 QQ 閘道的 hello：%w") \
  X(kBotQQGatewayNotHelloFmt, "expected op=%d hello, got op=%d", "QQ 网关应先发来 hello（op=%d），却发来了 op=%d", "QQ 閘道應先傳來 hello（op=%d），卻傳來了 op=%d") \
  X(kBotQQGatewayHelloBadInterval, "decode hello: heartbeat_interval is not an integer", "无法读取 QQ 网关的 hello：heartbeat_interval 不是整数", "無法讀取 QQ 閘道的 hello：heartbeat_interval 不是整數") \
  X(kBotQQGatewayHelloNotObject, "decode hello: data is not an object", "无法读取 QQ 网关的 hello：数据不是对象", "無法讀取 QQ 閘道的 hello：資料不是物件") \
  X(kBotQQGatewaySendResumeFmt, "send resume: %w", "向 QQ 网关发送恢复会话的请求：%w", "向 QQ 閘道傳送恢復工作階段的請求：%w") \
  X(kBotQQGatewaySendIdentifyFmt, "send identify: %w", "向 QQ 网关发送身份验证：%w", "向 QQ 閘道傳送身分驗證：%w") \
  X(kBotQQGatewayReadReadyFmt, "read ready: %w", "读取 QQ 网关的 ready 事件：%w", "讀取 QQ 閘道的 ready 事件：%w") \
  X(kBotQQGatewayReadyBadSession, "decode ready: session_id is not a string", "无法读取 QQ 网关的 ready 事件：session_id 不是字符串", "無法讀取 QQ 閘道的 ready 事件：session_id 不是字串") \
  X(kBotQQGatewayReadyNotObject, "decode ready: data is not an object", "无法读取 QQ 网关的 ready 事件：数据不是对象", "無法讀取 QQ 閘道的 ready 事件：資料不是物件") \
  X(kBotQQGatewayIdentifyRefused, "qq gateway refused the identify (op 9)", "QQ 网关拒绝了机器人的身份验证（op 9）", "QQ 閘道拒絕了機器人的身分驗證（op 9）") \
  X(kBotQQGatewayURLEmpty, "empty qq gateway url", "QQ 返回的网关地址为空", "QQ 傳回的閘道位址為空") \
  X(kBotQQGatewayURLUnexpectedFmt, "unexpected qq gateway url: %s", "QQ 返回的网关地址不受信任：%s", "QQ 傳回的閘道位址不受信任：%s") \
  X(kBotQQGatewayAPIErrorFmt, "qq gateway api error %d: %s", "QQ 拒绝提供网关地址（%d）：%s", "QQ 拒絕提供閘道位址（%d）：%s") \
  X(kBotQQGatewayAnswerNotObject, "decode gateway response: not a JSON object", "无法读取 QQ 的网关地址答复：不是 JSON 对象", "無法讀取 QQ 的閘道位址答覆：不是 JSON 物件") \
  X(kBotQQGatewayAnswerBadURL, "decode gateway response: url is not a string", "无法读取 QQ 的网关地址答复：url 不是字符串", "無法讀取 QQ 的閘道位址答覆：url 不是字串") \
  X(kBotFeishuEndpointFailedFmt, "feishu ws endpoint: %w", "获取飞书长连接地址：%w", "取得飛書長連線位址：%w") \
  X(kBotFeishuEndpointNotJSONFmt, "feishu ws endpoint: HTTP %d with a body that is not JSON", "获取飞书长连接地址：答复 HTTP %d，但内容不是 JSON", "取得飛書長連線位址：答覆 HTTP %d，但內容不是 JSON") \
  X(kBotFeishuEndpointRefusedFmt, "feishu ws endpoint: %s (code %d)", "获取飞书长连接地址：%s (code %d)", "取得飛書長連線位址：%s (code %d)") \
  X(kBotFeishuEndpointRefusedSilentFmt, "feishu ws endpoint: refused (code %d)", "飞书拒绝提供长连接地址 (code %d)", "飛書拒絕提供長連線位址 (code %d)") \
  X(kBotFeishuEndpointNoURL, "feishu ws endpoint: no connection address in the answer", "获取飞书长连接地址：答复中没有连接地址", "取得飛書長連線位址：答覆中沒有連線位址") \
  /* Feishu's long connection once it was up (a drop it could not come back from, a frame that does not decode), a gateway card that cannot be built and a pending reaction the platform refused: kept in English for the log, said again in the reader's words. The platform's words and codes go in as they came; a library's own words (what a JSON writer threw) stay as they are in English and are said by what they mean in Chinese, so those English forms are never shown. */ \
  X(kBotFeishuLongConnGaveUpFmt, "feishu long connection: reconnecting gave up: %w", "飞书长连接断开后未能重新连上：%w", "飛書長連線中斷後未能重新連上：%w") \
  X(kBotFeishuLongConnClosed, "feishu long connection: closed", "飞书长连接已关闭", "飛書長連線已關閉") \
  X(kBotFeishuFrameFmt, "feishu ws frame: %w", "飞书长连接发来的数据帧无法读取：%w", "飛書長連線傳來的資料框無法讀取：%w") \
  X(kBotFeishuFrameCutVarint, "frame: cut varint", "数据帧在一个整数中间就结束了", "資料框在一個整數中間就結束了") \
  X(kBotFeishuFrameVarintTooLong, "frame: varint too long", "数据帧中的一个整数超过了十个字节", "資料框中的一個整數超過了十個位元組") \
  X(kBotFeishuFrameCutField, "frame: cut field", "数据帧在一个字段中间就结束了", "資料框在一個欄位中間就結束了") \
  X(kBotFeishuFrameUnknownWireTypeFmt, "frame: unknown wire type %d", "数据帧中有未知的字段编码类型 %d", "資料框中有未知的欄位編碼類型 %d") \
  X(kBotFeishuFrameFieldZero, "frame: field number 0", "数据帧中有编号为 0 的字段", "資料框中有編號為 0 的欄位") \
  X(kBotFeishuFrameFieldWireTypeFmt, "frame: field %d has wire type %d", "数据帧的字段 %d 的编码类型 %d 不对", "資料框的欄位 %d 的編碼類型 %d 不對") \
  X(kBotFeishuFrameNoMethod, "frame: no method", "数据帧没有说明它的类别", "資料框沒有說明它的類別") \
  X(kBotFeishuFragmentFmt, "frame: fragment %d of %d", "分片 %d（共 %d 片）不成立", "分片 %d（共 %d 片）不成立") \
  X(kBotFeishuFragmentCountChanged, "frame: fragment count changed", "同一条消息的分片总数前后不一致", "同一則訊息的分片總數前後不一致") \
  X(kBotFeishuFragmentsTooLarge, "frame: fragmented payload too large", "分片拼合后的消息过大", "分片拼合後的訊息過大") \
  X(kBotFeishuBuildCardFmt, "build card: %w", "无法生成飞书卡片：%w", "無法產生飛書卡片：%w") \
  X(kBotFeishuBuildMarkdownCardFmt, "build markdown card: %w", "无法生成飞书的 Markdown 卡片：%w", "無法產生飛書的 Markdown 卡片：%w") \
  X(kBotFeishuCardNotUTF8, "the card holds text that is not UTF-8", "卡片中有一段文字不是有效的 UTF-8", "卡片中有一段文字不是有效的 UTF-8") \
  X(kBotFeishuCardNotJSON, "the card cannot be written as JSON", "卡片的内容无法写成 JSON", "卡片的內容無法寫成 JSON") \
  X(kBotFeishuReactionEmpty, "feishu reaction error: empty response", "飞书未能添加表情回复：答复为空", "飛書未能新增表情回應：答覆為空") \
  X(kBotFeishuReactionRefusedFmt, "feishu reaction error: %s (code %d)", "飞书未能添加表情回复：%s (code %d)", "飛書未能新增表情回應：%s (code %d)") \
  X(kBotFeishuReactionRefusedSilentFmt, "feishu reaction error: unknown error (code %d)", "飞书拒绝添加表情回复，未说明原因 (code %d)", "飛書拒絕新增表情回應，未說明原因 (code %d)") \
  /* The knowledge library's model call that failed, kept in English for the log: the stream that did not start, broke off or answered what an organisation cannot take; and the call that threw in place of answering, whose English form, with what was thrown after it in English, is the error's own text, while a Chinese reader is told what happened without the thrower's words. */ \
  X(kKnowledgeAICallbackFailed, "AI synthesis provider callback failed", "调用 AI 整理模型时程序出错，没有得到答复", "呼叫 AI 整理模型時程式出錯，沒有得到答覆") \
  X(kKnowledgeAIStartFailedFmt, "start AI knowledge organization: %w", "无法开始 AI 知识整理：%w", "無法開始 AI 知識整理：%w") \
  X(kKnowledgeAIAnswerTooLarge, "AI knowledge response exceeded the safe structured-output limit", "AI 知识整理的答复超过了结构化输出的安全上限", "AI 知識整理的答覆超過了結構化輸出的安全上限") \
  X(kKnowledgeAIUnexpectedToolCall, "AI knowledge organization rejected an unexpected tool call", "模型在 AI 知识整理中调用了工具，而整理不接受工具调用", "模型在 AI 知識整理中呼叫了工具，而整理不接受工具呼叫") \
  X(kKnowledgeAIStreamFailedFmt, "AI knowledge organization failed: %w", "AI 知识整理失败：%w", "AI 知識整理失敗：%w") \
  X(kKnowledgeAIStreamFailed, "AI knowledge organization failed", "AI 知识整理失败", "AI 知識整理失敗") \
  X(kKnowledgeAINoContent, "AI knowledge organization returned no structured content", "AI 知识整理没有返回结构化内容", "AI 知識整理沒有傳回結構化內容") \
  /* Why a pairing code was not approved or refused, as the bots page and the command line say it. */ \
  X(kBotPairingCodeEmpty, "bot pairing code is empty", "配对码为空", "配對碼為空") \
  X(kBotPairingNoStateDir, "kestrune user state directory is unavailable", "无法确定 Kestrune 的用户状态目录", "無法確定 Kestrune 的使用者狀態目錄") \
  X(kBotPairingNoRequestFmt, "no pairing request waits with the code %q", "没有配对码为 %q 的待批准请求", "沒有配對碼為 %q 的等待核准請求") \
  X(kBotPairingUnknownPlatformFmt, "bot pairing: unknown platform %q", "配对：未知的平台 %q", "配對：未知的平台 %q") \
  X(kBotPairingNeedsUser, "bot pairing needs user_id and chat_id", "配对需要 user_id 和 chat_id", "配對需要 user_id 和 chat_id") \
  /* The account. */ \
  X(kAccountBadAddress, "The Kestrune service address is not valid.", "Kestrune 服务地址配置无效。", "Kestrune 服務位址設定無效。") \
  X(kAccountBadRequest, "The request to the Kestrune service is not valid.", "Kestrune 请求格式无效。", "Kestrune 請求格式無效。") \
  X(kAccountNoConnection, "The Kestrune service cannot be reached now; check the network and try again.", "暂时无法连接 Kestrune 服务，请检查网络后重试。", "暫時無法連線 Kestrune 服務，請檢查網路後重試。") \
  X(kAccountInvalidAnswer, "The Kestrune service gave an answer that is not valid.", "Kestrune 服务响应无效。", "Kestrune 服務回應無效。") \
  X(kAccountUnavailable, "The Kestrune service is unavailable for now; try again later.", "Kestrune 服务暂时不可用，请稍后重试。", "Kestrune 服務暫時無法使用，請稍後重試。") \
  X(kAccountInvalidSignIn, "The Kestrune sign-in answer is not valid.", "Kestrune 登录响应无效。", "Kestrune 登入回應無效。") \
  X(kAccountInvalidAttempt, "The Kestrune sign-in guide's answer is not valid.", "Kestrune 登录引导响应无效。", "Kestrune 登入引導回應無效。") \
  X(kAccountBadPurpose, "The purpose of the text message is not valid.", "短信用途无效。", "簡訊用途無效。") \
  X(kAccountVerifyPhone, "Verify your phone number again.", "请重新验证手机号。", "請重新驗證手機號碼。") \
  X(kAccountSessionEnded, "You are signed out; sign in again.", "登录状态已失效，请重新登录。", "登入狀態已失效，請重新登入。") \
  X(kAccountKeychainUnreadable, "The sign-in cannot be read from the system keychain.", "无法读取系统钥匙串中的登录状态。", "無法讀取系統鑰匙圈中的登入狀態。") \
  X(kAccountCannotPersist, "The sign-in cannot be remembered now; try again later.", "暂时无法记住登录状态，请稍后重试。", "暫時無法記住登入狀態，請稍後重試。") \
  X(kAccountCannotClear, "The sign-in cannot be cleared from the system keychain.", "无法清除系统钥匙串中的登录状态。", "無法清除系統鑰匙圈中的登入狀態。") \
  X(kAccountSignInFirst, "Sign in to Kestrune first.", "请先登录 Kestrune。", "請先登入 Kestrune。") \
  X(kAccountManagedConfigInvalid, "The Kestrune managed model settings are not valid.", "Kestrune 托管模型配置无效。", "Kestrune 託管模型設定無效。") \
  /* Knowledge search. */ \
  X(kSearchScopeProject, "Searches the knowledge allowed for this project; switch to all knowledge for a wider search.", "仅检索当前项目已授权的知识；可切换为全部知识扩展范围。", "僅檢索目前專案已授權的知識；可切換為全部知識擴大範圍。") \
  X(kSearchScopeSelected, "Searches only the sources you chose.", "仅检索用户明确选择的来源。", "僅檢索使用者明確選擇的來源。") \
  X(kSearchScopeAll, "Searches all local knowledge, each source counted once.", "检索全部本地知识，并按来源血缘去重。", "檢索全部本地知識，並按來源血緣去重。") \
  X(kReasonTitleMatch, "title matches", "标题直接匹配", "標題直接匹配") \
  X(kReasonBodyMatch, "words in the text match", "正文关键词匹配", "正文關鍵字匹配") \
  X(kReasonTopicClose, "close in topic", "主题语义接近", "主題語義接近") \
  X(kReasonTagOrSource, "tag or source matches", "标签或来源匹配", "標籤或來源匹配") \
  X(kReasonCurrentProject, "belongs to this project", "属于当前项目", "屬於目前專案") \
  X(kReasonUserConfirmed, "confirmed by you", "用户确认内容", "使用者確認內容") \
  X(kReasonManySources, "backed by several sources", "多来源支持", "多來源支援") \
  X(kReasonListSeparator, ", ", "、", "、") \
  X(kReasonStillAllowed, "reading and indexing of its source are still allowed", "来源读取与索引授权仍有效", "來源讀取與索引授權仍有效") \
  X(kReasonInContext, "added to this context", "进入本次上下文", "進入本次上下文") \
  X(kContextSetsExplanationFmt, "This project's usual results, plus %d knowledge sets that match this topic; each set's sources and exclusions apply to its own results only.", "当前项目常规结果，并补充 %d 个与本次主题匹配的知识集；每个知识集的来源范围与排除条件只作用于自己的分支。", "目前專案常規結果，並補充 %d 個與本次主題匹配的知識集；每個知識集的來源範圍與排除條件只作用於自己的分支。") \
  X(kContextAssembledFmt, "Found and added %d knowledge items for a new session", "为新会话检索并装配 %d 项知识", "為新工作階段檢索並裝配 %d 項知識") \
  /* The knowledge graph. */ \
  X(kGraphSummaryFmt, "Showing %s: %d nodes and %d traceable links. Zoom in to open more layers.", "当前展示 %s：%d 个节点、%d 条可追溯关系。缩放时可继续展开语义层级。", "目前展示 %s：%d 個節點、%d 條可追溯關係。縮放時可繼續展開語義層級。") \
  X(kGraphDetailPages, "wiki pages", "Wiki 主页面", "Wiki 主頁面") \
  X(kGraphDetailSources, "wiki pages, sources and entities", "Wiki、来源与实体", "Wiki、來源與實體") \
  X(kGraphDetailClaims, "wiki pages, sources, entities and claims", "Wiki、来源、实体与 Claim", "Wiki、來源、實體與 Claim") \
  X(kGraphDetailAll, "every revision and evidence link", "完整修订与证据关系", "完整修訂與證據關係") \
  X(kRelationMentions, "mentions", "提及", "提及") \
  X(kRelationSource, "source", "来源", "來源") \
  X(kRelationSupersedes, "replaces", "取代", "取代") \
  X(kRelationContradicts, "conflicts", "冲突", "衝突") \
  X(kRelationRevision, "revision", "版本", "版本") \
  X(kRelationContainsClaim, "contains claim", "包含陈述", "包含陳述") \
  X(kRelationRelatedTopic, "related topic", "相关主题", "相關主題") \
  X(kGraphWikiRevision, "Wiki revision", "Wiki 修订", "Wiki 修訂") \
  X(kGraphIslandFmt, "Knowledge island %d", "知识岛 %d", "知識島 %d") \
  X(kKindFact, "Fact", "事实", "事實") \
  X(kKindNote, "Note", "笔记", "筆記") \
  X(kKindConcept, "Concept", "概念", "概念") \
  X(kKindDecision, "Decision", "决策", "決策") \
  X(kKindQuestion, "Question", "问题", "問題") \
  X(kKindPreference, "Preference", "偏好", "偏好") \
  X(kKindReference, "Reference", "参考", "參考") \
  X(kSourceWeb, "Web pages and articles", "网页与文章", "網頁與文章") \
  X(kSourceFiles, "Project files", "项目文件", "專案檔案") \
  X(kSourceMessage, "Messages", "消息来源", "訊息來源") \
  X(kSourceConversation, "Conversations", "会话来源", "工作階段來源") \
  X(kSourceManual, "Written by hand", "手动知识", "手動知識") \
  /* Knowledge health. */ \
  X(kLintDoneFmt, "Knowledge health check finished: score %d, %d items need attention", "知识健康检查完成：%d 分，%d 项需要关注", "知識健康檢查完成：%d 分，%d 項需要關注") \
  X(kLintPdfTitle, "The PDF's text could not be read", "PDF 文字解析异常", "PDF 文字解析異常") \
  X(kLintPdfWhy, "The PDF's embedded font mapping cannot reliably give back its text, so its text is neither searched nor sent to a model.", "该 PDF 的内嵌字体映射无法可靠还原原文，现有文字不会进入检索或发送给模型。", "該 PDF 的內嵌字型對應無法可靠還原原文，現有文字不會進入檢索或傳送給模型。") \
  X(kLintPdfDo, "Turn the source off and import it again through OCR or as a copyable text version", "停用来源，并使用 OCR 或可复制文本版本重新导入", "停用來源，並使用 OCR 或可複製文字版本重新匯入") \
  X(kLintSchemaTitle, "The page needs the newer organising rules", "知识页需要升级整理规则", "知識頁需要升級整理規則") \
  X(kLintSchemaWhy, "The page does not record the current version of the writing rules.", "该页面没有记录当前版本的自动编纂规范。", "該頁面沒有記錄目前版本的自動編纂規範。") \
  X(kLintSchemaDo, "Organise it again under the current rules", "按当前规则重新整理", "按目前規則重新整理") \
  X(kLintSummaryTitle, "The page has no summary", "知识页缺少摘要", "知識頁缺少摘要") \
  X(kLintSummaryWhy, "Without a summary the page is harder to browse and its search results are harder to explain.", "缺少摘要会降低浏览和检索解释的清晰度。", "缺少摘要會降低瀏覽和檢索解釋的清晰度。") \
  X(kLintSummaryDo, "Write or generate a summary", "生成或补充摘要", "生成或補充摘要") \
  X(kLintOrphanTitle, "The page has no traceable links", "知识页缺少可追溯关系", "知識頁缺少可追溯關係") \
  X(kLintOrphanWhy, "The page is linked to no source, entity, claim or other page.", "页面没有形成来源、实体、陈述或跨页连接。", "頁面沒有形成來源、實體、陳述或跨頁連接。") \
  X(kLintOrphanDo, "Check its sources and links", "检查来源与关系", "檢查來源與關係") \
  X(kLintStaleTitle, "A source changed and is not organised yet", "来源有更新尚未整理", "來源有更新尚未整理") \
  X(kLintStaleWhy, "A source was updated after the page's current revision.", "来源更新时间晚于当前知识页版本。", "來源更新時間晚於目前知識頁版本。") \
  X(kLintStaleDo, "Organise this page again", "重新整理此知识页", "重新整理此知識頁") \
  X(kLintPageEvidenceTitle, "The page's source is unavailable", "知识页来源不可用", "知識頁來源不可用") \
  X(kLintPageEvidenceWhy, "A source the page cites no longer exists or cannot be read.", "页面引用的来源已经不存在或不可读取。", "頁面引用的來源已經不存在或不可讀取。") \
  X(kLintPageEvidenceDo, "Restore the source or archive the page", "恢复来源或归档页面", "還原來源或封存頁面") \
  X(kLintClaimEvidenceTitle, "A claim has no exact evidence", "陈述缺少精确证据", "陳述缺少精確證據") \
  X(kLintClaimEvidenceWhy, "A claim you did not write yourself has no evidence span, so it cannot safely enter a context.", "非用户直接创作的陈述没有 EvidenceSpan，不能安全进入上下文。", "非使用者直接創作的陳述沒有 EvidenceSpan，不能安全進入上下文。") \
  X(kLintClaimEvidenceDo, "Add evidence or move it to the pending list", "补充证据或移入待处理", "補充證據或移入待處理") \
  X(kLintConflictTitle, "Claims conflict and are not settled", "存在未解决的陈述冲突", "存在未解決的陳述衝突") \
  X(kLintConflictDo, "Compare the evidence of both and decide", "比较双方证据并裁决", "比較雙方證據並裁決") \
  X(kLintCrossLinkTitle, "Pages that may need a link", "发现可能需要连接的知识页", "發現可能需要連接的知識頁") \
  X(kLintCrossLinkWhyFmt, "Both pages share the topic “%s” but nothing explains how they relate.", "两个页面共享主题“%s”，但目前没有可解释关系。", "兩個頁面共享主題「%s」，但目前沒有可解釋關係。") \
  X(kLintCrossLinkDo, "Look at both and confirm the link", "查看后确认关系", "檢視後確認關係") \
  /* Knowledge revisions and events. */ \
  X(kSchemaInstalledEvent, "Turned on the Orvel Knowledge writing rules", "启用 Orvel Knowledge 自动编纂规范", "啟用 Orvel Knowledge 自動編纂規範") \
  X(kPredicateFromSource, "— in the source:", "原文陈述", "原文陳述") \
  X(kPredicateFromUser, "— in your words:", "用户陈述", "使用者陳述") \
  X(kWikiUserEditNote, "Edited the wiki by hand", "用户编辑 Wiki", "使用者編輯 Wiki") \
  X(kWikiRestoreNoteFmt, "Restored the content of revision %d", "恢复第 %d 版内容", "還原第 %d 版內容") \
  X(kWikiUserEditSourceFmt, "Your edit: %s", "用户编辑：%s", "使用者編輯：%s") \
  X(kWikiUserReviewedEvent, "You checked and revised the knowledge", "用户核验并修订知识内容", "使用者核驗並修訂知識內容") \
  X(kWikiBackfillNoteFmt, "Moved to organising rules v%d", "升级到自动整理规则 v%d", "升級到自動整理規則 v%d") \
  X(kWikiBackfillEventFmt, "Knowledge pages moved to organising rules v%d", "知识页已升级到自动整理规则 v%d", "知識頁已升級到自動整理規則 v%d") \
  X(kWikiBackfillItemLeftFmt, "The readable page of “%s” could not be made this time; the rest of the library is shown, and it is tried again at the next opening.", "这次没能为“%s”生成可读的知识页；知识库的其余内容照常显示，下次打开时会再试。", "這次沒能為「%s」產生可讀的知識頁；知識庫的其餘內容照常顯示，下次開啟時會再試。") \
  X(kWikiBackfillPageLeftFmt, "The knowledge page “%s” could not be moved to the current organising rules this time; the rest of the library is shown, and it is tried again at the next opening.", "这次没能把知识页“%s”升级到当前的自动整理规则；知识库的其余内容照常显示，下次打开时会再试。", "這次沒能把知識頁「%s」升級到目前的自動整理規則；知識庫的其餘內容照常顯示，下次開啟時會再試。") \
  X(kWikiBackfillUntitled, "untitled", "无标题", "無標題") \
  X(kVerdictRevisionNote, "Compiled the valid claims again after you settled a conflict", "用户裁决冲突后重编译有效陈述", "使用者裁決衝突後重編譯有效陳述") \
  X(kVerdictEvent, "You settled a claim conflict", "用户已裁决陈述冲突", "使用者已裁決陳述衝突") \
  X(kSynthesisNote, "AI organised knowledge from several sources", "AI 根据多个来源整理知识", "AI 根據多個來源整理知識") \
  X(kSynthesisEventFmt, "AI organised knowledge from %d sources", "AI 根据 %d 个来源整理知识", "AI 根據 %d 個來源整理知識") \
  X(kCompiledEvent, "Kestrune organised it into usable knowledge", "Kestrune 已整理为可用知识", "Kestrune 已整理為可用知識") \
  X(kIngestEvent, "Saved the source and made a fixed snapshot", "保存来源并建立不可变快照", "儲存來源並建立不可變快照") \
  X(kCompilerFirstNote, "Built the wiki from the saved original", "从已保存的原始资料建立 Wiki", "從已儲存的原始資料建立 Wiki") \
  X(kCompilerUpdateNoteFmt, "Updated to revision %d from the source's new snapshot", "根据来源新快照更新至第 %d 版", "根據來源新快照更新至第 %d 版") \
  X(kChangeSetNote, "AI organised knowledge from allowed sources", "AI 根据已授权来源整理知识", "AI 根據已授權來源整理知識") \
  X(kChangeSetEventFmt, "AI organised %d pages and %d claims", "AI 已整理 %d 个页面和 %d 条陈述", "AI 已整理 %d 個頁面和 %d 條陳述") \
  X(kRollbackEvent, "You withdrew this organising run", "用户已撤回本次知识整理", "使用者已撤回本次知識整理") \
  X(kHeldUserCurated, "You keep this page by hand, so an AI update needs your confirmation", "该页面由用户手工维护，AI 更新需要用户确认", "該頁面由使用者手工維護，AI 更新需要使用者確認") \
  X(kHeldHighImpact, "It touches your identity, preferences, permissions or lasting decisions, so it needs your confirmation", "涉及用户身份、偏好、权限或长期决策，需要用户确认", "涉及使用者身分、偏好、權限或長期決策，需要使用者確認") \
  X(kSameTitleNote, "A page with the same title exists; check and merge", "同名知识页已存在，需要核验合并", "同名知識頁已存在，需要核驗合併") \
  X(kConflictNewVersionReason, "A newer version of the same source changed an earlier fact; you decide which one holds", "同一来源的新版本改变了既有事实，需由用户确认替代关系", "同一來源的新版本改變了既有事實，需由使用者確認替代關係") \
  /* What the program says of a turn it steered: its own reminders to the model, plan steps left open, an answer cut by a broken stream. */ \
  X(kReadinessReminderStepsFmt, "Kestrune did not take this as the final answer yet: the plan's steps %s are not ticked off. It asked the model to finish them or tick them off.", "Kestrune 尚未把这当作最终回答：计划步骤 %s 还没有勾选完成。它已请模型完成这些步骤或将其勾选。", "Kestrune 尚未把這當作最終回答：計劃步驟 %s 還沒有勾選完成。它已請模型完成這些步驟或將其勾選。") \
  X(kReadinessReminderChecks, "Kestrune did not take this as the final answer yet: the project's checks have not run since the last change. It asked the model to run them.", "Kestrune 尚未把这当作最终回答：上次修改之后项目的检查还没有运行。它已请模型运行这些检查。", "Kestrune 尚未把這當作最終回答：上次修改之後專案的檢查還沒有執行。它已請模型執行這些檢查。") \
  X(kPlanStepQuoteFmt, "“%s”", "“%s”", "「%s」") \
  X(kOpenPlanStepsFmt, "The work ran, but these plan steps are still open: %s. Send a message (for example “Continue”) to go on.", "工作已执行，但这些计划步骤仍未完成：%s。发送一条消息（例如“继续”）即可接着做。", "工作已執行，但這些計劃步驟仍未完成：%s。傳送一則訊息（例如「繼續」）即可接著做。") \
  X(kAnswerCutRetried, "The answer above was cut off: the model's stream broke, and Kestrune asked it again.", "上面的回答被截断了：模型的数据流中断，Kestrune 已重新请求。", "上面的回答被截斷了：模型的資料流中斷，Kestrune 已重新請求。") \
  X(kBotForwardStreamBrokeFmt, "The model's stream broke; Kestrune asked it again (%d/%d).", "模型的数据流中断；Kestrune 已重新请求（%d/%d）。", "模型的資料流中斷；Kestrune 已重新請求（%d/%d）。") \
  X(kBotForwardStreamBrokeSentFmt, "The model's stream broke; Kestrune asked it again (%d/%d). The text sent just before was cut off.", "模型的数据流中断；Kestrune 已重新请求（%d/%d）。刚才发送的文字被截断了。", "模型的資料流中斷；Kestrune 已重新請求（%d/%d）。剛才傳送的文字被截斷了。") \
  X(kConflictSameSubjectReason, "The same subject and kind of claim has different values where they overlap", "同一主题与陈述类型在重叠范围内出现不同值", "同一主題與陳述類型在重疊範圍內出現不同值") \
  X(kConflictKeyValueReason, "A key date, number or version of the same project disagrees", "同一项目的关键日期、数值或版本出现不一致", "同一專案的關鍵日期、數值或版本出現不一致") \
  X(kConflictBatchReason, "One organising run of the same page gave claims that disagree", "同一知识页面的一批整理结果包含互不一致的陈述", "同一知識頁面的一批整理結果包含互不一致的陳述") \
  X(kConflictBatchSubjectReason, "In one organising run, the same subject and kind of claim has different values where they overlap", "同一批整理中，同一主题与陈述类型在重叠范围内出现不同值", "同一批整理中，同一主題與陳述類型在重疊範圍內出現不同值") \
  X(kConflictBatchKeyValueReason, "In one organising run, a key date, number or version disagrees", "同一批整理中，关键日期、数值或版本出现不一致", "同一批整理中，關鍵日期、數值或版本出現不一致") \
  /* Fixed texts the knowledge library stores in its records (other records, replays and peers read those bytes, which are the Chinese forms); a person reads each in the interface's language when it is shown. */ \
  X(kStoredPolicyBarrier, "An item it names is being deleted", "对象处于删除屏障中", "物件處於刪除屏障中") \
  X(kStoredPolicySourceStopped, "A source is no longer used or cannot be read", "来源已停止使用或不可读取", "來源已停止使用或無法讀取") \
  X(kStoredPolicyGranted, "Allowed by a grant you gave", "匹配用户授权", "符合使用者授權") \
  X(kStoredPolicyNoGrant, "No grant you gave allows it", "没有匹配的有效授权", "沒有符合的有效授權") \
  X(kStoredReceiptSent, "Sent as allowed", "已按授权发送", "已按授權傳送") \
  X(kStoredReceiptCited, "Cited in the answer", "回答已引用", "回答已引用") \
  X(kStoredSynthesisReason, "AI suggests updating this knowledge; check it first", "AI 建议更新知识内容，需要核验", "AI 建議更新知識內容，需要核驗") \
  X(kStoredSurvivingTitle, "Kept knowledge", "保留知识", "保留知識") \
  X(kStoredSurvivingSubject, "Kept claim", "保留陈述", "保留陳述") \
  X(kStoredSurvivingPredicate, "— content:", "内容", "內容") \
  X(kStoredDeletionNote, "Removed a deleted source and what was made from it", "移除已删除来源及其派生内容", "移除已刪除來源及其衍生內容") \
  X(kStoredConflictNotice, "Related information disagrees, so it was not used as settled fact; open the knowledge page to compare the evidence.", "相关信息存在分歧，未作为确定事实使用；可打开知识页面比较证据。", "相關資訊存在分歧，未作為確定事實使用；可開啟知識頁面比較證據。") \
  X(kStoredConflictMixedPredicate, "related claims", "相关陈述", "相關陳述") \
  X(kStoredProtectedPlaceholder, "[protected content]", "[受保护内容]", "[受保護內容]") \
  X(kStoredSourceTextUnavailable, "[The source's text cannot be read; the original file is kept safe]", "[来源文本不可用；原始资产已安全保留]", "[來源文字無法使用；原始資產已安全保留]") \
  X(kStoredMergedTitle, "Merged knowledge", "合并后的知识", "合併後的知識") \
  X(kStoredUntitledTitle, "Untitled knowledge", "未命名知识", "未命名知識") \
  X(kStoredSavedReferenceTitle, "Saved reference", "收藏的参考", "收藏的參考") \
  X(kStoredConversationTitle, "Kestrune session", "Kestrune 会话", "Kestrune 工作階段") \
  X(kStoredIntentProtectedSend, "Opens the exact protected item and the grant for the model's use; nothing is sent before you confirm", "进入精确受保护条目与模型用途授权；确认前不发送", "進入精確受保護條目與模型用途授權；確認前不傳送") \
  X(kStoredIntentProtectedFind, "Opens protected knowledge on this computer and finds it by its metadata; secret values are not sent to the model", "打开本机受保护知识并按元数据查找；秘密值不发送给模型", "開啟本機受保護知識並按中繼資料查找；秘密值不傳送給模型") \
  X(kStoredIntentProtectedSave, "Opens the protected entry on this computer; secret values stay out of ordinary sessions and knowledge", "打开本机受保护录入；秘密值不进入普通会话或知识", "開啟本機受保護錄入；秘密值不進入一般工作階段或知識") \
  X(kStoredIntentSaveSynced, "Saves this session and keeps it in sync, as you asked", "保存当前会话并按用户要求持续同步", "儲存目前工作階段並按使用者要求持續同步") \
  X(kStoredIntentSaveSnapshot, "Saves a snapshot of this session to knowledge; it is not kept in sync unless you ask", "保存当前会话快照到知识，默认不持续同步", "儲存目前工作階段快照到知識，預設不持續同步") \
  X(kStoredIntentDeepOrganise, "Runs the local check first, then shows what would be sent and the knowledge model", "先运行本地检查，再预览发送范围和知识整理模型", "先執行本機檢查，再預覽傳送範圍和知識整理模型") \
  X(kStoredIntentAudit, "Runs the local knowledge health check; nothing is sent to a model", "运行本地知识健康检查，不发送给模型", "執行本機知識健康檢查，不傳送給模型") \
  X(kStoredIntentImport, "Opens the import of outside material", "打开外部资料导入", "開啟外部資料匯入") \
  X(kStoredIntentAttach, "Binds the whole search rule to this project as a lasting knowledge set", "把完整检索规则作为持续知识集绑定到当前项目", "把完整檢索規則作為持續知識集綁定到目前專案") \
  X(kStoredIntentSearchOnly, "Shows the results in the knowledge centre only; nothing is sent to the model", "只在知识中心展示结果，不发送给模型", "只在知識中心展示結果，不傳送給模型") \
  X(kStoredIntentUseThisTurn, "Assembles the matching evidence for this turn only and allows sending it", "仅为本轮装配并授权发送匹配证据", "僅為本輪裝配並授權傳送符合證據") \
  /* The scope lines of the protected knowledge confirmation. */ \
  X(kProtectedScopeAllItems, "Scope: every protected item", "范围：全部受保护条目", "範圍：全部受保護條目") \
  X(kProtectedScopeFmt, "Scope: %s", "范围：%s", "範圍：%s") \
  X(kProtectedScopeProjectsFmt, "projects %s", "项目 %s", "專案 %s") \
  X(kProtectedScopeCategoriesFmt, "categories %s", "类别 %s", "類別 %s") \
  X(kProtectedScopeItemsFmt, "items %s", "条目 %s", "條目 %s") \
  X(kProtectedScopeListSeparator, ", ", "、", "、") \
  X(kSensitiveSendScopeFmt, "%s/%s; project %s; passages holding secrets: %d (%s)", "%s/%s；项目 %s；%d 段：%s", "%s/%s；專案 %s；%d 段：%s") \
  X(kSensitiveScopeUnlabelled, "unlabelled", "未标注", "未標註") \
  X(kProtectedScopePartSeparator, "; ", "；", "；") \
  X(kProtectedScopeSettingsRead, "Read the protected knowledge settings of this computer", "读取本机受保护知识设置", "讀取本機受保護知識設定") \
  X(kProtectedScopeIndexDisable, "Turn off and clear the secret value index", "关闭并清除秘密值索引", "關閉並清除秘密值索引") \
  X(kProtectedScopeRevokeAll, "Revoke every protected grant and rotate the epoch", "撤销所有受保护授权并轮换 epoch", "撤銷所有受保護授權並輪換 epoch") \
  X(kProtectedScopeOn, "on", "开启", "開啟") \
  X(kProtectedScopeOff, "off", "关闭", "關閉") \
  X(kProtectedScopeSettingsUpdateFmt, "Local mode %s; verify before showing %s; verify before copying %s; clipboard %s seconds; sending to models %s", "本地模式 %s；显示验证 %s；复制验证 %s；剪贴板 %s 秒；模型发送 %s", "本機模式 %s；顯示驗證 %s；複製驗證 %s；剪貼簿 %s 秒；模型傳送 %s") \
  X(kProtectedScopeIndexEnableFmt, "Turn on the separately encrypted secret value index of this computer (%s); %s", "启用独立加密的本机秘密值索引（%s）；%s", "啟用獨立加密的本機秘密值索引（%s）；%s") \
  X(kProtectedScopeGrantCreateFmt, "Create a grant: %s/%s; project %s; purpose %s; at most %s bytes; item …%s", "创建授权：%s/%s；项目 %s；用途 %s；最多 %s bytes；条目 …%s", "建立授權：%s/%s；專案 %s；用途 %s；最多 %s bytes；條目 …%s") \
  X(kProtectedScopeGrantRevokeFmt, "Revoke a grant: %s/%s; project %s; purpose %s; at most %s bytes; item …%s", "撤销授权：%s/%s；项目 %s；用途 %s；最多 %s bytes；条目 …%s", "撤銷授權：%s/%s；專案 %s；用途 %s；最多 %s bytes；條目 …%s") \
  X(kProtectedScopeSettingsChange, "A change of the protected knowledge settings", "受保护知识设置变更", "受保護知識設定變更") \
  /* The knowledge library's fixed refusals as the page shows them: the English forms are the library's own texts, which its callers compare byte for byte; a %s that stood for a wrapped refusal is said the same way. */ \
  X(kRefusedObjectNotFound, "knowledge object not found", "找不到这条知识", "找不到這筆知識") \
  X(kRefusedDeletionNeedsObject, "deletion requires at least one object", "删除至少需要选择一个对象", "刪除至少需要選擇一個物件") \
  X(kRefusedDeletionJobNotVerifiedFmt, "deletion job %s is not verified and cannot be deleted", "删除任务 %s 尚未完成验证，不能删除", "刪除工作 %s 尚未完成驗證，無法刪除") \
  X(kRefusedDeletionJobFmt, "deletion job/%s (%s): %s", "删除任务 %s（%s）：%s", "刪除工作 %s（%s）：%s") \
  /* A deletion job's phase inside its refusal, in the library page's words: the English form is the phase's own word, which the English refusal already says. */ \
  X(kRefusedDeletionPhaseBarrier, "barrier", "尚未移除", "尚未移除") \
  X(kRefusedDeletionPhasePlanned, "planned", "已计划移除", "已規劃移除") \
  X(kRefusedDeletionPhaseProjectionPurged, "projection_purged", "已从搜索中移除", "已從搜尋中移除") \
  X(kRefusedDeletionPhasePayloadPurged, "payload_purged", "内容已移除", "內容已移除") \
  X(kRefusedDeletionPhaseCommitted, "committed", "已移除，尚未验证", "已移除，尚未驗證") \
  X(kRefusedDeletionPhaseVerified, "verified", "已验证", "已驗證") \
  X(kRefusedDeletionPhaseFailed, "failed", "已停止", "已停止") \
  X(kRefusedDeletionVerifyFmt, "deletion verification failed for object/%s", "对象 %s 的删除验证未通过", "物件 %s 的刪除驗證未通過") \
  X(kRefusedClosureMoved, "knowledge changed while the deletion closure was checked", "检查删除范围时知识发生了变化", "檢查刪除範圍時知識發生了變化") \
  X(kRefusedProjectionUnavailable, "knowledge search projection is unavailable", "知识搜索索引不可用", "知識搜尋索引無法使用") \
  X(kRefusedIdentifierUnsafeCharsFmt, "knowledge identifier %s contains unsafe characters", "知识标识 %s 含有不安全的字符", "知識識別碼 %s 含有不安全的字元") \
  X(kRefusedIdentifierUnsafeFmt, "knowledge identifier %s is unsafe", "知识标识 %s 不安全", "知識識別碼 %s 不安全") \
  X(kRefusedIdentifierLength, "knowledge identifier is empty or too long", "知识标识为空或过长", "知識識別碼為空或過長") \
  X(kRefusedInvariantFmt, "knowledge commit violates invariant: %s", "知识提交违反一致性规则：%s", "知識提交違反一致性規則：%s") \
  X(kRefusedReferencesMissingFmt, "%s/%s references missing %s/%s", "%s/%s 引用的 %s/%s 已不存在", "%s/%s 引用的 %s/%s 已不存在") \
  X(kRefusedMaterializesMissingFmt, "knowledge_set/%s materializes missing object/%s", "knowledge_set/%s 收录的 object/%s 已不存在", "knowledge_set/%s 收錄的 object/%s 已不存在") \
  X(kRefusedChangedSinceCompilationFmt, "knowledge object %s changed since compilation; rollback requires review", "知识对象 %s 在这次整理之后被更改过；撤回需要人工审阅", "知識物件 %s 在這次整理之後被變更過；撤回需要人工審閱") \
  X(kRefusedCommitStale, "knowledge commit observation is stale", "提交所依据的知识状态已过期", "提交所依據的知識狀態已過期") \
  X(kRefusedPreconditionFailed, "knowledge object precondition failed", "知识对象已被其他操作修改", "知識物件已被其他操作修改") \
  X(kRefusedDifferentManifestFmt, "knowledge operation %s was already committed with a different manifest", "知识操作 %s 已按另一份清单提交", "知識操作 %s 已依另一份清單提交") \
  X(kRefusedRollbackAmbiguous, "knowledge compilation has ambiguous rollback records", "这次整理的撤回记录不一致", "這次整理的撤回紀錄不一致") \
  X(kRefusedRollbackRunId, "knowledge compilation rollback requires a valid run ID", "撤回整理需要有效的运行 ID", "撤回整理需要有效的執行 ID") \
  X(kRefusedSetNeedsProject, "project-scoped knowledge set requires a project", "项目范围的知识集需要指定项目", "專案範圍的知識集需要指定專案") \
  X(kRefusedSetNeedsActiveProject, "a persistent knowledge set requires an active project", "长期保存的知识集需要先打开一个项目", "長期保存的知識集需要先開啟一個專案") \
  X(kRefusedWikiListing, "knowledge wiki listing is unavailable", "无法列出知识 Wiki 页面", "無法列出知識 Wiki 頁面") \
  X(kRefusedSetObjectBarrierFmt, "knowledge set object %s is behind an active deletion barrier", "知识集中的对象 %s 正在删除中", "知識集中的物件 %s 正在刪除中") \
  X(kRefusedSetSourceStoppedFmt, "knowledge set source %s is stopped", "知识集的来源 %s 已停用", "知識集的來源 %s 已停用") \
  X(kRefusedSetNotReadyFmt, "knowledge set/%s is %s; wait for background organization to complete", "知识集 %s 尚未就绪（%s）；请等待后台整理完成", "知識集 %s 尚未就緒（%s）；請等待背景整理完成") \
  /* A knowledge set's evaluation state inside the not-ready refusal: the English form is the state's own word, which the English refusal already says. */ \
  X(kRefusedSetStateQueued, "queued", "等待汇集", "等待彙集") \
  X(kRefusedSetStateRunning, "running", "正在汇集", "正在彙集") \
  X(kRefusedSetStateComplete, "complete", "已汇集", "已彙集") \
  X(kRefusedSetStateStale, "stale", "已过时", "已過時") \
  X(kRefusedSetStateCancelled, "cancelled", "汇集已停止", "彙集已停止") \
  X(kRefusedSetStateFailed, "failed", "汇集失败", "彙集失敗") \
  X(kRefusedSetEmpty, "knowledge set requires a name and query, pinned knowledge, or source", "知识集需要名称和查询条件、固定的知识或来源", "知識集需要名稱和查詢條件、釘選的知識或來源") \
  X(kRefusedSetFmt, "knowledge set %s: %s", "知识集 %s：%s", "知識集 %s：%s") \
  X(kRefusedSearchNeedsQuery, "knowledge search requires a query", "搜索知识需要输入查询内容", "搜尋知識需要輸入查詢內容") \
  X(kRefusedConflictResolutionFmt, "unsupported conflict resolution %s", "不支持的冲突处理方式 %s", "不支援的衝突處理方式 %s") \
  X(kRefusedClaimResolutionFmt, "unsupported claim conflict resolution %s", "不支持的陈述冲突处理方式 %s", "不支援的陳述衝突處理方式 %s") \
  X(kRefusedLifecycleFmt, "unsupported knowledge lifecycle %s", "不支持的知识状态 %s", "不支援的知識狀態 %s") \
  X(kRefusedWikiLifecycleFmt, "unsupported wiki lifecycle %s", "不支持的 Wiki 页面状态 %s", "不支援的 Wiki 頁面狀態 %s") \
  X(kRefusedCaptureEmpty, "knowledge capture requires non-empty content", "要加入知识的内容是空的", "要加入知識的內容是空的") \
  X(kRefusedCaptureBarrier, "knowledge capture is blocked by an active deletion barrier", "一项正在进行的删除暂时阻止了加入知识", "一項正在進行的刪除暫時阻止了加入知識") \
  X(kRefusedWikiEditRequired, "wiki update requires pageId, title, and body", "保存 Wiki 页面需要页面、标题和正文", "儲存 Wiki 頁面需要頁面、標題和內文") \
  X(kRefusedWikiEditProtected, "wiki edit contains protected content; save the secret in protected knowledge instead", "这次编辑包含受保护内容；请改为把秘密保存到受保护知识中", "這次編輯包含受保護內容；請改為把秘密儲存到受保護知識中") \
  X(kRefusedWikiTitleTaken, "another Wiki already uses this title; merge or rename it explicitly", "另一个 Wiki 页面已在使用这个标题；请明确合并或改名", "另一個 Wiki 頁面已在使用這個標題；請明確合併或改名") \
  X(kRefusedWikiRevisionOfOtherPage, "revision does not belong to wiki page", "这个修订版本不属于该 Wiki 页面", "這個修訂版本不屬於該 Wiki 頁面") \
  X(kRefusedSearchScopeFmt, "unsupported knowledge search scope %s", "不支持的知识搜索范围 %s", "不支援的知識搜尋範圍 %s") \
  X(kRefusedSearchNeedsSources, "selected-source search requires sourceIds", "按所选来源搜索时需要至少选择一个来源", "依所選來源搜尋時需要至少選擇一個來源") \
  X(kRefusedSearchCursor, "knowledge search cursor is invalid", "知识搜索的翻页位置无效", "知識搜尋的分頁位置無效") \
  X(kRefusedNotAttachment, "knowledge intent is not a project attachment", "这个知识请求不是关联到项目", "這個知識請求不是關聯到專案") \
  X(kRefusedSearchCorpusChanged, "knowledge corpus changed while searching; retry against one stable watermark", "搜索期间知识发生了变化；请再试一次", "搜尋期間知識發生了變化；請再試一次") \
  X(kRefusedSetCorpusChanged, "knowledge changed during full-coverage evaluation; retry to obtain one stable watermark", "汇集知识集期间知识发生了变化；请再试一次", "彙集知識集期間知識發生了變化；請再試一次") \
  X(kRefusedClaimScopesOverlap, "both claims require explicit non-overlapping project, qualifier, or time scopes", "两条陈述都需要明确且互不重叠的项目、限定条件或时间范围", "兩則陳述都需要明確且互不重疊的專案、限定條件或時間範圍") \
  X(kRefusedClaimScopeBackwards, "claim scope amendment has validTo before validFrom", "陈述的“有效至”早于“生效自”", "陳述的「有效至」早於「生效自」") \
  X(kRefusedAliasTakenFmt, "alias %s is already governed by %s; resolve the conflict before reassigning it", "别名 %s 已归属于 %s；请先解决冲突再重新指定", "別名 %s 已歸屬於 %s；請先解決衝突再重新指定") \
  X(kRefusedAliasRuleEmpty, "alias rule requires a canonical term and at least one distinct alias", "别名规则需要一个标准词和至少一个与它不同的别名", "別名規則需要一個標準詞和至少一個與它不同的別名") \
  X(kRefusedMergeNeedsBody, "merged conflict resolution requires mergedBody", "合并冲突的知识时需要填写合并后的内容", "合併衝突的知識時需要填寫合併後的內容") \
  X(kRefusedObjectBarrierFmt, "knowledge object %s is behind an active deletion barrier", "知识对象 %s 正在删除中，暂时不能使用", "知識物件 %s 正在刪除中，暫時無法使用") \
  X(kRefusedWikiUnauthorizedFmt, "Wiki page %s is not authorized for reading", "Wiki 页面 %s 的来源未授权读取", "Wiki 頁面 %s 的來源未授權讀取") \
  X(kRefusedWikiUnreliablePdfFmt, "Wiki page %s is backed by unreliable extracted PDF text", "Wiki 页面 %s 依据的 PDF 提取文本不可靠", "Wiki 頁面 %s 依據的 PDF 擷取文字不可靠") \
  X(kRefusedContextSendDeniedFmt, "knowledge context send denied: %s", "知识上下文未获准发送：%s", "知識上下文未獲准傳送：%s") \
  X(kRefusedContextBarrierFmt, "knowledge context submission denied at dispatch barrier: %s", "知识上下文在发送前的检查中被拒绝：%s", "知識上下文在傳送前的檢查中被拒絕：%s") \
  X(kRefusedContextDispatchConsumed, "knowledge context dispatch token has already been consumed", "知识上下文的发送凭据已被使用", "知識上下文的傳送憑據已被使用") \
  /* The store's own refusals: a store that cannot be opened, one a damage found on opening made read-only (the damage follows), a commit such a store refuses. */ \
  X(kRefusedStoreReadOnlyFmt, "knowledge store is read-only: %s", "知识库是只读的：%s", "知識庫是唯讀的：%s") \
  X(kRefusedStoreCorruptCommitObjectFmt, "knowledge store is corrupt: commit %d object: %s", "知识库已损坏：第 %d 次提交的对象：%s", "知識庫已損壞：第 %d 次提交的物件：%s") \
  X(kRefusedStoreCorruptCommitFmt, "knowledge store is corrupt: commit %d: %s", "知识库已损坏：第 %d 次提交：%s", "知識庫已損壞：第 %d 次提交：%s") \
  X(kRefusedStoreCorruptChainFmt, "knowledge store is corrupt: invalid chain at commit %d", "知识库已损坏：第 %d 次提交与之前的提交接不上", "知識庫已損壞：第 %d 次提交與之前的提交接不上") \
  X(kRefusedStoreCorruptGapFmt, "knowledge store is corrupt: commit sequence gap before %d", "知识库已损坏：第 %d 次提交之前缺少提交", "知識庫已損壞：第 %d 次提交之前缺少提交") \
  X(kRefusedStoreObjectFailedFmt, "knowledge store is corrupt: object %s failed verification", "知识库已损坏：对象 %s 未通过校验", "知識庫已損壞：物件 %s 未通過校驗") \
  X(kRefusedStoreReadObjectFmt, "knowledge read object %s: %s", "无法读取知识对象 %s：%s", "無法讀取知識物件 %s：%s") \
  X(kRefusedStoreDirUnsafeFmt, "knowledge directory is unsafe: %s", "知识库文件夹不安全：%s", "知識庫資料夾不安全：%s") \
  X(kRefusedStoreInspectDirFmt, "knowledge inspect directory %s: %s", "无法检查知识库文件夹 %s：%s", "無法檢查知識庫資料夾 %s：%s") \
  X(kRefusedStoreCreateDirFmt, "knowledge create directory %s: %s", "无法创建知识库文件夹 %s：%s", "無法建立知識庫資料夾 %s：%s") \
  X(kRefusedStoreProtectDirFmt, "knowledge protect directory %s: %s", "无法保护知识库文件夹 %s：%s", "無法保護知識庫資料夾 %s：%s") \
  X(kRefusedStoreReadCommitsFmt, "knowledge read commits: %s", "无法读取知识库的提交：%s", "無法讀取知識庫的提交：%s") \
  X(kRefusedStoreHeadInvalid, "invalid knowledge HEAD", "知识库的 HEAD 文件无效", "知識庫的 HEAD 檔案無效") \
  X(kRefusedStoreNoStateDir, "knowledge store: Kestrune state directory is unavailable", "知识库：找不到 Kestrune 的状态文件夹", "知識庫：找不到 Kestrune 的狀態資料夾") \
  X(kRefusedStoreManifestTooLargeFmt, "knowledge manifest exceeds %d bytes", "知识提交的清单超过 %d 字节", "知識提交的清單超過 %d 位元組") \
  /* A commit the disk refused (full, failing, read-only, a file where a folder belongs): the step of the commit, then the system's cause. */ \
  X(kRefusedStoreInspectObjectFmt, "knowledge inspect object %s: %s", "无法检查知识对象 %s：%s", "無法檢查知識物件 %s：%s") \
  X(kRefusedStoreWriteObjectFmt, "knowledge write object %s: %s", "无法写入知识对象 %s：%s", "無法寫入知識物件 %s：%s") \
  X(kRefusedStoreSyncObjectsFmt, "knowledge sync objects: %s", "无法把知识对象写入磁盘：%s", "無法把知識物件寫入磁碟：%s") \
  X(kRefusedStoreCreateStagingFmt, "knowledge create commit staging: %s", "无法创建知识提交的暂存文件夹：%s", "無法建立知識提交的暫存資料夾：%s") \
  X(kRefusedStoreCreateManifestFmt, "knowledge create manifest: %s", "无法创建知识提交的清单：%s", "無法建立知識提交的清單：%s") \
  X(kRefusedStoreWriteManifestFmt, "knowledge write manifest: %s", "无法写入知识提交的清单：%s", "無法寫入知識提交的清單：%s") \
  X(kRefusedStoreSyncManifestFmt, "knowledge sync manifest: %s", "无法把知识提交的清单写入磁盘：%s", "無法把知識提交的清單寫入磁碟：%s") \
  X(kRefusedStoreCloseManifestFmt, "knowledge close manifest: %s", "无法关闭知识提交的清单：%s", "無法關閉知識提交的清單：%s") \
  X(kRefusedStoreSyncStagingFmt, "knowledge sync staging: %s", "无法把知识提交的暂存文件夹写入磁盘：%s", "無法把知識提交的暫存資料夾寫入磁碟：%s") \
  X(kRefusedStorePublishCommitFmt, "knowledge publish commit: %s", "无法发布知识提交：%s", "無法發佈知識提交：%s") \
  X(kRefusedStoreSyncCommitsFmt, "knowledge sync commits: %s", "无法把知识库的提交写入磁盘：%s", "無法把知識庫的提交寫入磁碟：%s") \
  X(kRefusedStoreQuarantineFmt, "knowledge quarantine temporary commit: %s", "无法移开未完成的知识提交：%s", "無法移開未完成的知識提交：%s") \
  X(kRefusedStoreHeadNotUpdatedFmt, "knowledge commit persisted but HEAD update failed; retry operation %s: %s", "知识提交已保存，但无法更新 HEAD；请重试操作 %s：%s", "知識提交已儲存，但無法更新 HEAD；請重試操作 %s：%s") \
  X(kRefusedImmutableRewriteFmt, "immutable %s/%s cannot be rewritten", "%s/%s 不可更改，不能重写", "%s/%s 不可變更，無法重寫") \
  /* Why a knowledge backup was not restored. */ \
  X(kRefusedBackupHeader, "knowledge backup header is invalid or unsupported", "知识备份的文件头无效或不受支持", "知識備份的檔頭無效或不受支援") \
  X(kRefusedBackupChecksum, "knowledge backup checksum does not match its contents", "知识备份的校验和与内容不符", "知識備份的校驗和與內容不符") \
  X(kRefusedBackupProtectedCount, "knowledge backup protected exclusion metadata does not match canonical sources", "知识备份记录的受保护内容数量与其中的来源不符", "知識備份記錄的受保護內容數量與其中的來源不符") \
  X(kRefusedBackupIdentity, "knowledge backup contains an invalid object identity", "知识备份中有对象的标识无效", "知識備份中有物件的識別碼無效") \
  X(kRefusedBackupDuplicate, "knowledge backup contains a duplicate object", "知识备份中有重复的对象", "知識備份中有重複的物件") \
  X(kRefusedBackupIntegrity, "knowledge backup object failed integrity validation", "知识备份中有对象未通过完整性校验", "知識備份中有物件未通過完整性校驗") \
  X(kRefusedBackupSemantic, "knowledge backup object failed semantic validation", "知识备份中有对象的内容无效", "知識備份中有物件的內容無效") \
  X(kRefusedBackupSourceMeta, "knowledge backup source protected metadata is invalid", "知识备份中来源的受保护内容信息无效", "知識備份中來源的受保護內容資訊無效") \
  X(kRefusedBackupConflict, "knowledge backup conflicts with a local object; restore was stopped without overwriting", "知识备份与本机的对象冲突；恢复已停止，没有覆盖任何内容", "知識備份與本機的物件衝突；還原已停止，沒有覆寫任何內容") \
  X(kRefusedBackupPrepare, "knowledge backup object could not be prepared", "无法准备知识备份中的对象", "無法準備知識備份中的物件") \
  X(kRefusedBackupProtected, "standard knowledge backup contains protected material; use protected knowledge migration", "普通知识备份中含有受保护的内容；请改用受保护知识的迁移", "一般知識備份中含有受保護的內容；請改用受保護知識的移轉") \
  X(kRefusedBackupNeedsDetector, "standard knowledge backup requires the protected-content detector", "普通知识备份需要受保护内容检测器", "一般知識備份需要受保護內容偵測器") \
  X(kRefusedBackupUnsupportedType, "knowledge backup requested unsupported object type", "知识备份请求了不支持的对象类型", "知識備份請求了不支援的物件類型") \
  /* Why a skill is suggested from recent sessions. */ \
  X(kSkillReasonPrFollowup, "recent history repeatedly touched PR review, bot feedback, commits, or GitHub publication", "最近的会话多次涉及 PR 评审、机器人反馈、提交或发布到 GitHub", "最近的工作階段多次涉及 PR 審查、機器人回饋、提交或發佈到 GitHub") \
  X(kSkillReasonMemoryPage, "recent history repeatedly discussed Memory page layout, labels, filters, and interaction details", "最近的会话多次讨论记忆页面的布局、标签、筛选和交互细节", "最近的工作階段多次討論記憶頁面的版面、標籤、篩選和互動細節") \
  X(kSkillReasonDesktopUi, "recent history repeatedly involved screenshot-driven desktop UI layout and interaction feedback", "最近的会话多次涉及按截图调整桌面界面布局和交互的反馈", "最近的工作階段多次涉及依截圖調整桌面介面版面和互動的回饋") \
  /* The confirmation of an MCP server's program. */ \
  X(kMcpStartTitle, "Start this MCP server program?", "启动这个 MCP 服务器程序？", "啟動這個 MCP 伺服器程式？") \
  X(kMcpStartMessageFmt, "MCP server %q will run this command on this computer, now and in later sessions:", "MCP 服务器 %q 将在这台电脑上运行此命令，现在以及之后的会话中都会运行：", "MCP 伺服器 %q 將在這台電腦上執行此命令，現在以及之後的工作階段中都會執行：") \
  X(kMcpStartEnvironment, "Environment:", "环境变量：", "環境變數：") \
  X(kMcpStartSavedInFmt, "Saved in: %s", "保存在：%s", "儲存在：%s") \
  X(kMcpStartConfirm, "Save and start", "保存并启动", "儲存並啟動") \
  X(kConfirmCancel, "Cancel", "取消", "取消") \
  X(kConfirmOk, "OK", "确定", "確定") \
  /* The file choosers' own buttons, which the toolkit would say in the system's language; the underlined letter is the key that presses it with Alt. */ \
  X(kChooserOpen, "_Open", "打开(_O)", "開啟(_O)") \
  X(kChooserSave, "_Save", "保存(_S)", "儲存(_S)") \
  X(kChooserSelect, "_Select", "选择(_S)", "選擇(_S)") \
  X(kChooserCancel, "_Cancel", "取消(_C)", "取消(_C)") \
  /* The window's own message once its page's renderer has ended again and again and the page is no longer reloaded. */ \
  X(kViewEndedTitle, "Kestrune's window cannot show its contents", "Kestrune 的窗口无法显示其内容", "Kestrune 的視窗無法顯示其內容") \
  X(kViewEndedMessage, "The part of Kestrune that draws this window stopped several times in a row, so it is not started again. Your work is kept: quit Kestrune and start it again. If this happens again, close some other programs first: the computer may be short of memory or of processes.", "Kestrune 中负责绘制此窗口的部分接连多次停止，因此不再重新启动。你的工作已保留：请退出 Kestrune 后重新启动。如果再次发生，请先关闭一些其他程序：这台电脑的内存或可用进程可能不足。", "Kestrune 中負責繪製此視窗的部分接連多次停止，因此不再重新啟動。你的工作已保留：請結束 Kestrune 後重新啟動。如果再次發生，請先關閉一些其他程式：這台電腦的記憶體或可用行程可能不足。") \
  X(kViewEndedQuit, "_Quit Kestrune", "退出 Kestrune(_Q)", "結束 Kestrune(_Q)") \
  /* The confirmation that trusts a project's hooks. */ \
  X(kHooksTrustTitle, "Trust project hooks", "信任项目的 hooks", "信任專案的 hooks") \
  X(kHooksTrustMessageFmt, "Let the project %s run these commands on agent events?", "允许项目 %s 在代理事件发生时运行这些命令？", "允許專案 %s 在代理事件發生時執行這些命令？") \
  X(kHooksTrustAlsoSettings, "Trusting this project also lets its MCP servers, providers and other project settings take effect.", "信任此项目后，它的 MCP 服务器、模型供应商和其他项目设置也会生效。", "信任此專案後，它的 MCP 伺服器、模型供應商和其他專案設定也會生效。") \
  X(kHooksTrustConfirm, "Trust", "信任", "信任") \
  /* The confirmation of a plugin package's install. */ \
  X(kPluginInstallTitle, "Install plugin package", "安装插件包", "安裝插件包") \
  X(kPluginInstallMessage, "Install what this plan lists? Its hooks and MCP servers run commands in your sessions.", "安装此计划列出的内容？其中的 hooks 和 MCP 服务器会在你的会话中运行命令。", "安裝此計劃列出的內容？其中的 hooks 和 MCP 伺服器會在你的工作階段中執行命令。") \
  X(kPluginInstallConfirm, "Install", "安装", "安裝") \
  X(kPluginPlanActionFmt, "%s %s from %s (%s)", "%s %s，来源 %s（%s）", "%s %s，來源 %s（%s）") \
  X(kPluginPlanCommandFmt, "  command: %s", "  命令：%s", "  命令：%s") \
  /* A plugin plan's action, mode and risks in the install's confirmation: the installer's own words and codes, which the model reads too, are their English forms. */ \
  X(kPluginPlanInstallPackage, "install_plugin_package", "安装插件包", "安裝插件包") \
  X(kPluginPlanModeCopy, "copy", "复制", "複製") \
  X(kPluginPlanModeLink, "link", "链接", "連結") \
  X(kPluginRiskAddsCapabilities, "installs a plugin package that can add skills, hooks, and MCP servers", "安装的插件包可以添加 skills、hooks 和 MCP 服务器", "安裝的插件包可以新增 skills、hooks 和 MCP 伺服器") \
  X(kPluginRiskLinked, "links a plugin package from a mutable local directory", "从一个仍可被更改的本地文件夹链接插件包", "從一個仍可被變更的本機資料夾連結插件包") \
  X(kPluginRiskHooks, "registers shell hooks that execute during Kestrune sessions", "注册会在 Kestrune 会话中运行的 shell hooks", "註冊會在 Kestrune 工作階段中執行的 shell hooks") \
  X(kPluginRiskMcpServers, "adds MCP servers that can change provider-visible tool schemas", "添加 MCP 服务器，它们可能改变模型服务看到的工具定义", "新增 MCP 伺服器，它們可能改變模型服務看到的工具定義") \
  X(kPluginRiskHookRunsFmt, "hook %s runs %s", "hooks %s 运行 %s", "hooks %s 執行 %s") \
  X(kPluginRiskMcpRunsFmt, "MCP server %s runs %s with arguments %s", "MCP 服务器 %s 运行 %s，参数 %s", "MCP 伺服器 %s 執行 %s，引數 %s") \
  X(kPluginRiskMcpConnectsFmt, "MCP server %s connects to %s", "MCP 服务器 %s 连接到 %s", "MCP 伺服器 %s 連線到 %s") \
  /* A tab that starts on another model than the one it had. */ \
  X(kStartupModelGoneFmt, "model %q is no longer available; switched to %s", "模型 %q 已不可用，已切换到 %s", "模型 %q 已無法使用，已切換到 %s") \
  X(kStartupModelNoKeySwitchedFmt, "model %q cannot be used: provider %q has no key; switched to %s", "模型 %q 无法使用：提供商 %q 没有密钥，已切换到 %s", "模型 %q 無法使用：供應商 %q 沒有金鑰，已切換到 %s") \
  X(kStartupModelNoKeyFmt, "model %q cannot be used: provider %q has no key — add it in Settings › Models", "模型 %q 无法使用：提供商 %q 没有密钥，请在“设置 › 模型”中添加", "模型 %q 無法使用：供應商 %q 沒有金鑰，請在「設定 › 模型」中新增") \
  /* An untrusted workspace's own MCP server on the MCP servers page: why it does not run, and how to trust the workspace; names, files and folders as written. */ \
  X(kMcpServerHeldBackFmt, "MCP server %q of %s %s, and workspace %s is not trusted; to use it, trust the workspace: %s", "MCP 服务器 %q（来自 %s）%s，而工作区 %s 不受信任。如要使用它，请信任该工作区：%s", "MCP 伺服器 %q（來自 %s）%s，而工作區 %s 不受信任。如要使用它，請信任該工作區：%s") \
  X(kHeldBackStartsProgram, "starts a program", "会启动程序", "會啟動程式") \
  X(kHeldBackSendsData, "sends what the model passes it to a host the workspace names", "会把模型交给它的内容发送到工作区指定的主机", "會把模型交給它的內容傳送到工作區指定的主機") \
  X(kHeldBackReplacesPlugin, "replaces a plugin of the same name", "会替换同名的 MCP 服务器", "會取代同名的 MCP 伺服器") \
  /* A session that could not start, as its tab says: the models the settings name, and the names they gave, as written. */ \
  X(kBuildUnknownModelFmt, "unknown model %q (configured: %s); note: defining [[providers]] replaces the built-in presets, so add a [[providers]] entry for it or use a configured name, or run `kestrune setup` to reconfigure", "未知的模型 %q（已配置：%s）。注意：定义 [[providers]] 会替换内置的预设，请为它添加一个 [[providers]] 条目或使用已配置的名称，或运行 `kestrune setup` 重新配置", "未知的模型 %q（已設定：%s）。注意：定義 [[providers]] 會取代內建的預設，請為它新增一個 [[providers]] 項目或使用已設定的名稱，或執行 `kestrune setup` 重新設定") \
  X(kBuildClassifierNotConfiguredFmt, "auto_plan_classifier %q is not a configured provider", "auto_plan_classifier %q 不是已配置的模型", "auto_plan_classifier %q 不是已設定的模型") \
  X(kBuildClassifierFailedFmt, "auto_plan_classifier %q: %w", "无法使用 auto_plan_classifier %q：%w", "無法使用 auto_plan_classifier %q：%w") \
  X(kBuildPlannerNotConfiguredFmt, "planner_model %q is not a configured provider", "planner_model %q 不是已配置的模型", "planner_model %q 不是已設定的模型") \
  X(kBuildPlannerFailedFmt, "planner %q: %w", "无法使用规划模型 %q：%w", "無法使用規劃模型 %q：%w") \
  X(kWorkspaceFailedToStartFmt, "workspace failed to start: %s", "工作区未能启动：%s", "工作區未能啟動：%s") \
  /* A session whose runs of sub-agents or workers left by an earlier start cannot be marked as ended: the sessions folder's cause follows. */ \
  X(kBootCleanupStaleSubagentsFmt, "cleanup stale subagents: %w", "整理上次未结束的子代理记录失败：%w", "整理上次未結束的子代理記錄失敗：%w") \
  X(kBootCleanupStaleWorkersFmt, "cleanup stale workers: %w", "整理上次未结束的常驻子代理记录失败：%w", "整理上次未結束的常駐子代理記錄失敗：%w") \
  X(kWorkspaceStillStarting, "workspace is still starting", "工作区仍在启动", "工作區仍在啟動") \
  /* Notices the start-up of a session sends: settings held back, plan-mode entries ignored, clean-up reconciliation, hooks, the guardian, MCP servers and plugins started in the background. */ \
  X(kNoticeWorkspaceSettingsHeldBackFmt, "this workspace is not trusted, so its settings %s were not applied — to trust it, %s", "此工作区不受信任，因此未应用它的设置 %s。如要信任它，%s", "此工作區不受信任，因此未套用它的設定 %s。如要信任它，%s") \
  X(kHowToTrustWorkspace, "run /hooks trust in it, or trust it on the hooks page of the settings", "在其中运行 /hooks trust，或在设置的“hooks”页面中信任它", "在其中執行 /hooks trust，或在設定的「hooks」頁面中信任它") \
  /* What the chat-bot bridge answers in a chat: its commands, the project and session index, refusals and queue notices; ids, names, paths and the user's words go in as they came. */ \
  X(kBotNoRole, "Sorry, you are not allowed to run this bot command.", "抱歉，你没有执行此 bot 命令的权限。", "抱歉，你沒有執行此機器人命令的權限。") \
  X(kBotStopped, "Stopped the current task.", "已停止当前任务。", "已停止目前的任務。") \
  X(kBotNewSession, "Started a new session.", "已开始新会话。", "已開始新的工作階段。") \
  X(kBotApproveUsage, "Usage: /approve <id>", "用法: /approve <id>", "用法: /approve <id>") \
  X(kBotDenyUsage, "Usage: /deny <id>", "用法: /deny <id>", "用法: /deny <id>") \
  X(kBotApproved, "Approved.", "已批准。", "已核准。") \
  X(kBotDenied, "Denied.", "已拒绝。", "已拒絕。") \
  X(kBotNoPendingApproval, "No action waiting for approval was found in this session; trigger the action again.", "没有找到当前会话中的待审批操作，请重新触发一次操作。", "沒有找到目前工作階段中等待核准的操作，請重新觸發一次操作。") \
  X(kBotAnswerUsage, "Usage: /answer <id> <option or q1=option;q2=option>", "用法: /answer <id> <选项或 q1=选项;q2=选项>", "用法: /answer <id> <選項或 q1=選項;q2=選項>") \
  X(kBotAnswered, "Your answer was sent.", "已提交回答。", "已送出回答。") \
  X(kBotNoSession, "No current session was found.", "没有找到当前会话。", "沒有找到目前的工作階段。") \
  X(kBotHelp, \
    "Commands:\n/stop - stop the current task\n/new - start a new session\n/reset - reset the session\n/approve <id> - approve an action\n/deny <id> - deny an action\n/answer <id> <option> - answer an ask question\n/yolo on|off|auto|status - switch or show the tool approval mode\n/mode yolo|ask|auto - switch the tool approval mode\n/queue steer|followup|collect|interrupt|status - switch or show the queue mode\n/projects [keyword] - list the projects you can switch to\n/use project <id|name> - move this remote chat to a project\n/sessions search <keyword> - search past sessions to attach\n/attach session <id|keyword> - attach this remote chat to a past session\n/search all <keyword> - search file contents across the indexed projects\n/status - show the status\n/help - show this help", \
    "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n/deny <id> - 拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/yolo on|off|auto|status - 切换或查看工具审批模式\n/mode yolo|ask|auto - 切换工具审批模式\n/queue steer|followup|collect|interrupt|status - 切换或查看队列模式\n/projects [关键词] - 查看可切换项目索引\n/use project <id|名称> - 将当前远端会话切到某个项目\n/sessions search <关键词> - 搜索可 attach 的历史会话\n/attach session <id|关键词> - 绑定当前远端会话到已有历史会话\n/search all <关键词> - 跨已索引项目检索文件内容\n/status - 查看状态\n/help - 显示帮助", \
    "可用命令:\n/stop - 停止目前的任務\n/new - 開始新的工作階段\n/reset - 重設工作階段\n/approve <id> - 核准操作\n/deny <id> - 拒絕操作\n/answer <id> <選項> - 回答 ask 問題\n/yolo on|off|auto|status - 切換或檢視工具核准模式\n/mode yolo|ask|auto - 切換工具核准模式\n/queue steer|followup|collect|interrupt|status - 切換或檢視佇列模式\n/projects [關鍵字] - 檢視可切換的專案索引\n/use project <id|名稱> - 將目前的遠端工作階段切換到某個專案\n/sessions search <關鍵字> - 搜尋可 attach 的歷史工作階段\n/attach session <id|關鍵字> - 將目前的遠端工作階段綁定到已有的歷史工作階段\n/search all <關鍵字> - 跨已索引的專案搜尋檔案內容\n/status - 檢視狀態\n/help - 顯示說明") \
  X(kBotStatusFmt, "Active tasks: %d\nHeld sessions: %d\nTool approval mode: %s\nQueue mode: %s\nQueued in this chat: %d\nConnection health: %s", "活跃任务数: %d\n保留会话数: %d\n工具审批模式: %s\n队列模式: %s\n当前会话排队: %d\n连接健康: %s", "進行中的任務數: %d\n保留的工作階段數: %d\n工具核准模式: %s\n佇列模式: %s\n目前工作階段排隊: %d\n連線健康: %s") \
  X(kBotHealthNone, "not started", "未启动", "未啟動") \
  X(kBotModeUsage, "Usage: /yolo on|off|auto|status, or /mode yolo|ask|auto", "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto", "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto") \
  X(kBotModeStatusFmt, "Tool approval mode: %s\nUsage: /yolo on|off|auto|status, or /mode yolo|ask|auto", "当前工具审批模式：%s\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto", "目前的工具核准模式：%s\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto") \
  X(kBotModeAuto, "Switched to auto mode: tools the rules allow run without asking; the rules that ask or deny still hold.", "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。", "已切換為自動模式：策略允許的工具會自動放行，仍保留需要詢問或拒絕的規則。") \
  X(kBotModeYolo, "YOLO is on: ordinary tool approvals pass on their own; ask questions and plan approvals still wait for you.", "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。", "已開啟 YOLO：一般工具核准將自動放行；Ask 問題和計劃核准仍會等待確認。") \
  X(kBotModeAsk, "Back to ask mode: you are asked before a tool runs.", "已切回询问模式：工具执行前会请求确认。", "已切回詢問模式：工具執行前會請求確認。") \
  X(kBotModeSaveFailed, "\nThis session uses it now, but saving it to the settings failed: ", "\n当前会话已生效，但保存到设置失败：", "\n目前的工作階段已生效，但儲存到設定失敗：") \
  X(kBotLabelAsk, "ask", "询问", "詢問") \
  X(kBotLabelAuto, "auto", "自动", "自動") \
  X(kBotQueueUsage, "Usage: /queue steer|followup|collect|interrupt|status|default", "用法: /queue steer|followup|collect|interrupt|status|default", "用法: /queue steer|followup|collect|interrupt|status|default") \
  X(kBotQueueStatusFmt, "Queue mode: %s\nQueued in this chat: %d\nLimit across chats: %d\nWhen the queue is full: %s\nUsage: /queue steer|followup|collect|interrupt|status|default", "当前队列模式：%s\n当前会话排队: %d\n全局上限: %d\n溢出策略: %s\n用法：/queue steer|followup|collect|interrupt|status|default", "目前的佇列模式：%s\n目前工作階段排隊: %d\n全域上限: %d\n溢出策略: %s\n用法：/queue steer|followup|collect|interrupt|status|default") \
  X(kBotQueueResetFmt, "Queue mode back to the default: %s.", "已恢复默认队列模式：%s。", "已還原預設佇列模式：%s。") \
  X(kBotQueueSetFmt, "Queue mode switched to: %s.", "已切换队列模式：%s。", "已切換佇列模式：%s。") \
  X(kBotQueueSteer, "steer into the running task", "即时补充", "即時補充") \
  X(kBotQueueCollect, "collect into one", "合并收集", "合併收集") \
  X(kBotQueueFollowup, "follow up one by one", "逐条跟进", "逐則跟進") \
  X(kBotQueueInterrupt, "interrupt and run again", "打断重跑", "中斷重跑") \
  X(kBotDropSummarize, "summarize", "压缩摘要", "壓縮摘要") \
  X(kBotDropNew, "refuse new messages", "拒绝新消息", "拒絕新訊息") \
  X(kBotDropOld, "drop the oldest messages", "丢弃最早消息", "丟棄最早的訊息") \
  X(kBotNoProjectMatch, "No project matches.", "没有匹配的项目。", "沒有符合的專案。") \
  X(kBotNoProjects, "There is no project index yet. Set workspace_root in the bot connection, a route or the current session first.", "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。", "還沒有可用的專案索引。請先在機器人連線、路由或目前的工作階段裡設定 workspace_root。") \
  X(kBotProjectsHeadFmt, "Projects (%d/%d):", "项目索引（%d/%d）：", "專案索引（%d/%d）：") \
  X(kBotProjectSourcesFmt, "\n  sources: %s", "\n  来源: %s", "\n  來源: %s") \
  X(kBotMoreResultsFmt, "\n%d more results; add keywords to narrow them down.", "\n还有 %d 个结果，请加关键词缩小范围。", "\n還有 %d 個結果，請加入關鍵字縮小範圍。") \
  X(kBotNoSessionMatch, "No session matches.", "没有匹配的会话。", "沒有符合的工作階段。") \
  X(kBotNoSessions, "There is no session index yet. Project sessions and the bot's session_mappings appear here once there are any.", "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。", "還沒有可用的工作階段索引。有了專案工作階段或 bot session_mappings 後會出現在這裡。") \
  X(kBotSessionsHeadFmt, "Sessions (%d/%d):", "会话索引（%d/%d）：", "工作階段索引（%d/%d）：") \
  X(kBotSessionPreviewFmt, "\n  preview: %s", "\n  预览: %s", "\n  預覽: %s") \
  X(kBotSessionFileFmt, "\n  file: %s", "\n  文件: %s", "\n  檔案: %s") \
  X(kBotSessionTargetFmt, "\n  target: %s", "\n  目标: %s", "\n  目標: %s") \
  X(kBotSessionRemoteFmt, "\n  remote: %s %s", "\n  远端: %s %s", "\n  遠端: %s %s") \
  X(kBotNoSearchHits, "No hits in any project.", "没有跨项目命中。", "沒有跨專案命中。") \
  X(kBotSearchHeadFmt, "Search results across projects (%d/%d):", "跨项目检索结果（%d/%d）：", "跨專案搜尋結果（%d/%d）：") \
  X(kBotMoreHitsFmt, "\n%d more hits; add keywords to narrow them down.", "\n还有 %d 条命中，请加关键词缩小范围。", "\n還有 %d 筆命中，請加入關鍵字縮小範圍。") \
  X(kBotSearchQueryTooShort, "the search needs at least 2 characters", "检索词至少需要 2 个字符", "搜尋詞至少需要 2 個字元") \
  X(kBotSearchNoRoots, "there are no project folders to search", "没有可检索的项目目录", "沒有可搜尋的專案資料夾") \
  X(kBotSearchUsage, "Usage: /search all <keyword>", "用法: /search all <关键词>", "用法: /search all <關鍵字>") \
  X(kBotSearchFailed, "The search failed: ", "检索失败：", "搜尋失敗：") \
  X(kBotUseUsage, "Usage: /use project <project id|name|path>, or /use project default to go back to the default route.", "用法: /use project <项目 id|名称|路径>，或 /use project default 恢复默认路由。", "用法: /use project <專案 id|名稱|路徑>，或 /use project default 還原預設路由。") \
  X(kBotUseReset, "This remote chat is back on its default project route. The next message chooses its workspace from the bot's settings again.", "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。", "已還原目前遠端工作階段的預設專案路由。下一則訊息會依機器人設定重新選擇工作區。") \
  X(kBotUseDoneFmt, "Moved this remote chat to project %s %s.\nThe next message runs in %s.", "已将当前远端会话切到项目 %s %s。\n下一条消息将在 %s 中运行。", "已將目前的遠端工作階段切換到專案 %s %s。\n下一則訊息將在 %s 中執行。") \
  X(kBotUseNoMatch, "No project matches. /projects shows the current index.", "没有匹配的项目。可先用 /projects 查看当前索引。", "沒有符合的專案。可先用 /projects 檢視目前的索引。") \
  X(kBotUseSeveral, "Several projects match; use a project id:\n", "匹配到多个项目，请使用项目 id：\n", "符合的專案有多個，請使用專案 id：\n") \
  X(kBotAttachUsage, "Usage: /attach session <session id|keyword|path:...>", "用法: /attach session <会话 id|关键词|path:...>", "用法: /attach session <工作階段 id|關鍵字|path:...>") \
  X(kBotAttachNoPath, "This session has no path: transcript to resume, so it cannot be attached yet.", "这个会话没有可恢复的 path: transcript，暂时不能 attach。", "這個工作階段沒有可恢復的 path: transcript，暫時不能 attach。") \
  X(kBotAttachMissing, "The session's file cannot be used or was moved: ", "会话文件不可用或已被移动：", "工作階段檔案無法使用或已被移動：") \
  X(kBotAttachDoneFmt, "Attached to session %s (%s).\nThe next message continues from %s.", "已 attach 到会话 %s（%s）。\n下一条消息会从 %s 继续。", "已 attach 到工作階段 %s（%s）。\n下一則訊息會從 %s 繼續。") \
  X(kBotAttachNoMatch, "No session matches. /sessions search <keyword> shows the current index.", "没有匹配的会话。可先用 /sessions search <关键词> 查看当前索引。", "沒有符合的工作階段。可先用 /sessions search <關鍵字> 檢視目前的索引。") \
  X(kBotAttachSeveral, "Several sessions match; use a session id:\n", "匹配到多个会话，请使用会话 id：\n", "符合的工作階段有多個，請使用工作階段 id：\n") \
  X(kBotNotAllowed, "Sorry, you are not allowed to use this bot.", "抱歉，您没有使用此 bot 的权限。", "抱歉，您沒有使用此機器人的權限。") \
  X(kBotNoPendingMatch, "No matching action is waiting. Trigger the action again and reply with its number, or use /approve, /deny or /answer with the ID in its message.", "没有找到可匹配的待处理操作。请重新触发一次操作后回复编号，或按消息中的 ID 使用 /approve、/deny 或 /answer。", "沒有找到可符合的待處理操作。請重新觸發一次操作後回覆編號，或依訊息中的 ID 使用 /approve、/deny 或 /answer。") \
  X(kBotSteered, "Got it; this joins the current task.", "已收到，会并入当前任务。", "已收到，會併入目前的任務。") \
  X(kBotInterrupted, "Stopped the current task; this new message comes next.", "已停止当前任务，稍后处理这条新消息。", "已停止目前的任務，稍後處理這則新訊息。") \
  X(kBotQueueFull, "This chat's queue is full; send again later, or use /queue interrupt to interrupt the current task.", "当前会话排队已满，请稍后再发，或使用 /queue interrupt 中断当前任务。", "目前工作階段的排隊已滿，請稍後再傳，或使用 /queue interrupt 中斷目前的任務。") \
  X(kBotSessionBuildFailed, "Internal error: the session could not be made.", "内部错误：无法创建会话。", "內部錯誤：無法建立工作階段。") \
  X(kBotAttachmentsFailedFmt, "%d attachments could not be saved; I will work with what came through first.", "有 %d 个附件保存失败；我会先处理可用内容。", "有 %d 個附件儲存失敗；我會先處理可用的內容。") \
  X(kBotRunningToolFmt, "Running: %s", "正在执行: %s", "正在執行: %s") \
  X(kBotToolFailedFmt, "%s failed; the result will say why.", "%s 执行失败，稍后会在结果中说明。", "%s 執行失敗，稍後會在結果中說明。") \
  X(kBotTurnFailedFmt, "❌ The task failed: %v", "❌ 执行出错: %v", "❌ 執行出錯: %v") \
  X(kBotCompacting, "🔄 Compacting the context...", "🔄 正在压缩上下文...", "🔄 正在壓縮上下文...") \
  X(kBotApprovalFmt, "⚠️ An action needs your approval:\nTool: %s\nAction: %s\n\nID: `%s`\nReply 1 to approve or 2 to deny; or use /approve %s or /deny %s.", "⚠️ 需要批准操作:\n工具: %s\n操作: %s\n\nID: `%s`\n回复 1 批准，回复 2 拒绝；也可用 /approve %s 或 /deny %s。", "⚠️ 需要核准操作:\n工具: %s\n操作: %s\n\nID: `%s`\n回覆 1 核准，回覆 2 拒絕；也可用 /approve %s 或 /deny %s。") \
  X(kBotAllowOnce, "Allow once", "允许一次", "允許一次") \
  X(kBotDeny, "Deny", "拒绝", "拒絕") \
  X(kBotApprovalHeader, "An action needs your approval", "需要批准操作", "需要核准操作") \
  X(kBotApprovalCardFmt, "**Tool**: %s\n\n**Action**: %s\n\nID: `%s`", "**工具**: %s\n\n**操作**: %s\n\nID: `%s`", "**工具**: %s\n\n**操作**: %s\n\nID: `%s`") \
  X(kBotAskHead, "❓ Please answer these questions:\n", "❓ 请回答以下问题:\n", "❓ 請回答以下問題:\n") \
  X(kBotAskMulti, "  (more than one may be chosen)\n", "  (可多选)\n", "  (可多選)\n") \
  X(kBotAskShortcutFmt, "\nReply with an option's number to answer; or use /answer %s <option number or text>.", "\n直接回复选项编号即可回答；也可用 /answer %s <选项编号或文本>。", "\n直接回覆選項編號即可回答；也可用 /answer %s <選項編號或文字>。") \
  X(kBotAskAnswerFmt, "\nAnswer with /answer %s <option number or text>; for several questions use q1=1;q2=2.", "\n用 /answer %s <选项编号或文本> 回答；多题可用 q1=1;q2=2。", "\n用 /answer %s <選項編號或文字> 回答；多題可用 q1=1;q2=2。") \
  X(kBotAskHeader, "A question for you", "需要回答问题", "需要回答問題") \
  X(kBotOptionFmt, "Option %d", "选项 %d", "選項 %d") \
  X(kBotPairingNeeded, "You need to pair with this bot first.", "需要先完成配对。", "需要先完成配對。") \
  X(kBotPairingWaiting, "Your pairing request is already waiting for approval.", "你已有待批准的配对请求。", "你已有等待核准的配對請求。") \
  X(kBotPairingReplyFmt, "%s\nPairing code: %s\nOn this computer, run: kestrune bot pairing approve %s\nThe code expires at %s.", "%s\n配对码: %s\n请在本机运行: kestrune bot pairing approve %s\n此码将在 %s 过期。", "%s\n配對碼: %s\n請在本機執行: kestrune bot pairing approve %s\n此碼將在 %s 過期。") \
  X(kBotCardActionTaken, "Done.", "操作已提交", "操作已送出") \
  X(kBotCardActionStale, "This action is not valid or has expired.", "操作无效或已过期", "操作無效或已過期") \
  X(kBotSendToUseFmt, "Send %s", "请发送 %s", "請傳送 %s") \
  /* Reloading the custom commands: links of an untrusted workspace's command folders that lead out of it, and files that could not be read. */ \
  X(kCommandLinkLeadsToFmt, "%s leads to %s", "%s 指向 %s", "%s 指向 %s") \
  X(kCommandsListSeparator, "; ", "；", "；") \
  X(kCommandsLeftOutUntrustedFmt, "Some custom commands were not read, as links among them lead outside the workspace, which is not trusted: %s. To read them, trust the workspace: %s.", "部分自定义命令未被读取，因为其中的链接指向工作区之外，而该工作区不受信任：%s。如要读取它们，请信任该工作区：%s。", "部分自訂命令未被讀取，因為其中的連結指向工作區之外，而該工作區不受信任：%s。如要讀取它們，請信任該工作區：%s。") \
  X(kCommandsNotReadFmt, "Some custom commands could not be read: %s", "部分自定义命令无法读取：%s", "部分自訂命令無法讀取：%s") \
  X(kCommandFileNotReadFmt, "%s (%s)", "%s（%s）", "%s（%s）") \
  /* Refusals of the MCP servers, skills and hooks settings pages. */ \
  X(kNoActiveSession, "no active session", "没有活动的会话", "沒有使用中的工作階段") \
  X(kWaitForTurnThenRetry, "wait for the current turn to finish, then retry", "请等当前回合结束后再重试", "請等目前回合結束後再重試") \
  X(kNoConfiguredMcpServerFmt, "no configured MCP server named %q", "没有名为 %q 的已配置 MCP 服务器", "沒有名為 %q 的已設定 MCP 伺服器") \
  X(kNoMcpServerFmt, "no MCP server named %q", "没有名为 %q 的 MCP 服务器", "沒有名為 %q 的 MCP 伺服器") \
  X(kMcpServerNameRequired, "MCP server name is required", "请填写 MCP 服务器的名称", "請填寫 MCP 伺服器的名稱") \
  X(kMcpToolNameRequired, "MCP tool name is required", "请填写 MCP 工具的名称", "請填寫 MCP 工具的名稱") \
  X(kMcpToolNamesRequired, "at least one MCP tool name is required", "请至少填写一个 MCP 工具的名称", "請至少填寫一個 MCP 工具的名稱") \
  X(kMcpRenameNotSupported, "renaming MCP servers is not supported; remove and add a new server", "MCP 服务器不能改名；请移除它，再添加一个新的服务器", "MCP 伺服器不能改名；請移除它，再新增一個新的伺服器") \
  X(kNoActiveProjectWorkspace, "no active project workspace", "当前标签页没有打开项目工作区", "目前分頁沒有開啟專案工作區") \
  X(kProjectHooksChangedWhileShown, "the project's hooks changed while they were shown; review them again", "项目的 hooks 在显示期间被改动了，请重新查看", "專案的 hooks 在顯示期間被改動了，請重新檢視") \
  X(kPluginNotInstalledFmt, "plugin %q is not installed", "插件包 %q 未安装", "插件包 %q 未安裝") \
  X(kPluginNotRemovedFmt, "plugin %q was not removed: %s", "插件包 %q 没有移除：%s", "插件包 %q 沒有移除：%s") \
  X(kPluginNoRecordedSourceFmt, "plugin %q has no recorded source", "插件包 %q 没有记录安装来源", "插件包 %q 沒有記錄安裝來源") \
  X(kHooksFileNotRegularFmt, "hooks settings %q is not a regular file", "hooks 设置文件 %q 不是普通文件", "hooks 設定檔 %q 不是一般檔案") \
  X(kHooksFileNotObjectFmt, "hooks settings %q: not a JSON object", "hooks 设置文件 %q 的内容不是 JSON 对象", "hooks 設定檔 %q 的內容不是 JSON 物件") \
  X(kHooksProjectFolderGoneFmt, "the project folder %q is not there any more, so its hooks are not saved; open the project again where it is now", "项目文件夹 %q 已不存在，因此没有保存它的 hooks；请在项目现在所在的位置重新打开它", "專案資料夾 %q 已不存在，因此沒有儲存它的 hooks；請在專案現在所在的位置重新開啟它") \
  X(kHooksFileNotInProjectFmt, "hooks settings %q is not a regular file inside the project", "hooks 设置文件 %q 不是项目内的普通文件", "hooks 設定檔 %q 不是專案內的一般檔案") \
  X(kHooksTrustDeclined, "the dialog was cancelled; nothing was trusted", "对话框已取消，没有信任任何内容", "對話框已取消，沒有信任任何內容") \
  X(kStudentSkillRootsManaged, "managed student Skill roots cannot be removed", "学生模式管理的 skill 目录不能移除", "學生模式管理的 skill 目錄不能移除") \
  X(kInvalidSkillNameFmt, "invalid Skill name %q", "skill 名称 %q 无效", "skill 名稱 %q 無效") \
  X(kNoticePlanToolsIgnoredFmt, "plan_mode_allowed_tools ignored known blocked entries: %s; this setting only declares extra read-only custom tools and cannot unlock known blocked tools or unsafe bash. For shell exploration, declare concrete read-only prefixes in plan_mode_read_only_commands (for example \"gh issue view\"); use read_only_task/read_only_skill instead of task/run_skill while planning.", "plan_mode_allowed_tools 忽略了已知被禁止的条目：%s。此设置只用来声明额外的只读自定义工具，不能解锁已知被禁止的工具或不安全的 bash。如需在 shell 中探索，请在 plan_mode_read_only_commands 中声明具体的只读前缀（例如 \"gh issue view\"）；规划时请用 read_only_task/read_only_skill 代替 task/run_skill。", "plan_mode_allowed_tools 忽略了已知被禁止的項目：%s。此設定只用來宣告額外的唯讀自訂工具，不能解鎖已知被禁止的工具或不安全的 bash。如需在 shell 中探索，請在 plan_mode_read_only_commands 中宣告具體的唯讀前綴（例如 \"gh issue view\"）；規劃時請用 read_only_task/read_only_skill 代替 task/run_skill。") \
  X(kNoticePlanCommandsIgnoredFmt, "plan_mode_read_only_commands ignored unsafe entries: %s; declare concrete read-only commands such as \"gh issue view\", not shell interpreters, overly broad prefixes, malformed prefixes, or writer-capable command verbs", "plan_mode_read_only_commands 忽略了不安全的条目：%s。请声明具体的只读命令，例如 \"gh issue view\"，不要使用 shell 解释器、过宽的前缀、格式错误的前缀或能写入的命令动词", "plan_mode_read_only_commands 忽略了不安全的項目：%s。請宣告具體的唯讀命令，例如 \"gh issue view\"，不要使用 shell 直譯器、過寬的前綴、格式錯誤的前綴或能寫入的命令動詞") \
  X(kNoticeCleanupReconcileFailedFmt, "cleanup-pending reconciliation failed: %s", "核对待清理的内容失败：%s", "核對待清理的內容失敗：%s") \
  /* The line that tells a hook's outcome: its scope, its decision, the words it adds of its own (a cut output, a time-out); the event's name, the command and what the hook wrote stay as they are. */ \
  X(kHookOutcomeFmt, "hook [%s/%s] %s — %s%s", "hooks [%s/%s] %s — %s%s", "hooks [%s/%s] %s — %s%s") \
  X(kHookOutcomeDetailFmt, "hook [%s/%s] %s — %s%s: %s", "hooks [%s/%s] %s — %s%s：%s", "hooks [%s/%s] %s — %s%s：%s") \
  X(kHookScopeProject, "project", "项目", "專案") \
  X(kHookScopePlugin, "plugin", "插件包", "插件包") \
  X(kHookScopeGlobal, "global", "全局", "全域") \
  X(kHookDecisionWarn, "warn", "警告", "警告") \
  X(kHookDecisionBlock, "block", "已阻止", "已阻止") \
  X(kHookDecisionError, "error", "出错", "出錯") \
  X(kHookOutputTruncated, " (output truncated)", "（输出已截断）", "（輸出已截斷）") \
  X(kHookTimedOutFmt, "hook timed out after %s", "hooks 运行超过 %s，已停止", "hooks 執行超過 %s，已停止") \
  X(kNoticeHooksNotTrusted, "this project defines hooks but they are not trusted — run /hooks trust to enable them", "此项目定义了 hooks，但它们不受信任。运行 /hooks trust 即可启用", "此專案定義了 hooks，但它們不受信任。執行 /hooks trust 即可啟用") \
  X(kNoticeGuardianModelMissingFmt, "guardian_model %q not found — guardian disabled", "找不到 guardian_model %q，守护模型已停用", "找不到 guardian_model %q，守護模型已停用") \
  X(kNoticeGuardianFailedFmt, "guardian construction failed: %v — guardian disabled", "无法创建守护模型：%v，守护模型已停用", "無法建立守護模型：%v，守護模型已停用") \
  X(kNoticeGuardianEnabledFmt, "guardian enabled · model=%s", "守护模型已启用 · 模型=%s", "守護模型已啟用 · 模型=%s") \
  X(kNoticeMCPServerNotAddedFmt, "mcp %s: %v", "MCP 服务器 %s：%v", "MCP 伺服器 %s：%v") \
  X(kNoticeMCPServersFailedFmt, "%d MCP server(s) failed to start: %s%s — run /mcp for details", "%d 个 MCP 服务器启动失败：%s%s。运行 /mcp 查看详情", "%d 個 MCP 伺服器啟動失敗：%s%s。執行 /mcp 查看詳情") \
  X(kNoticeMCPServersMoreFmt, " (+%d more)", "（另有 %d 个）", "（另有 %d 個）") \
  X(kNoticePluginDemotedFmt, "plugin %q has been slow %d startups in a row (last %dms, budget %dms); demoting to background startup this session", "MCP 服务器 %q 已连续 %d 次启动缓慢（最近一次 %d 毫秒，预算 %d 毫秒），本次会话改为在后台启动", "MCP 伺服器 %q 已連續 %d 次啟動緩慢（最近一次 %d 毫秒，預算 %d 毫秒），本次工作階段改為在背景啟動") \
  /* What the session's own commands answer a person's line with in the conversation: an unknown command, memory notes, the session commands, /prometheus, /new and /clear. */ \
  X(kNoticeUnknownCommandFmt, "unknown command: %s", "未知命令：%s", "未知命令：%s") \
  X(kNoticeShellUnavailableHere, "shell commands are unavailable from this frontend", "此前端无法运行 shell 命令", "此前端無法執行 shell 命令") \
  X(kNoticeNothingToRemember, "nothing to remember", "没有要记住的内容", "沒有要記住的內容") \
  X(kNoticeNoMemoryDocuments, "memory: no memory documents in this session", "记忆：此会话没有记忆文档", "記憶：此工作階段沒有記憶檔案") \
  X(kNoticeMemoryFailedFmt, "memory: %s", "记忆：%s", "記憶：%s") \
  X(kNoticeRememberedFmt, "remembered → %s", "已记住 → %s", "已記住 → %s") \
  X(kNoticeNoSessionCommands, "not available in this session", "此会话中不可用", "此工作階段中不可用") \
  X(kNoticeBranchUsage, "usage: /branch [turn] [name]", "用法：/branch [轮次] [名称]", "用法：/branch [輪次] [名稱]") \
  X(kNoticeRewindUsage, "usage: /rewind [turn] [code|conversation|both]", "用法：/rewind [轮次] [code|conversation|both]", "用法：/rewind [輪次] [code|conversation|both]") \
  X(kNoticePrometheusUsage, "usage: /prometheus <your task description>", "用法：/prometheus <你的任务描述>", "用法：/prometheus <你的任務描述>") \
  X(kNoticePrometheusStarting, "prometheus: starting planning interview", "prometheus：开始规划访谈", "prometheus：開始規劃訪談") \
  X(kNoticeSessionCannotBeReset, "this session cannot be reset", "此会话无法重置", "此工作階段無法重設") \
  X(kNoticeSessionOpenElsewhere, "That session is open in another tab or still at work there, so this tab stays in its own session.", "该会话已在另一个标签页中打开或仍在那里运行，因此此标签页留在自己的会话中。", "該工作階段已在另一個分頁中開啟或仍在那裡執行，因此此分頁留在自己的工作階段中。") \
  X(kNoticeSessionBindingUnchangedFmt, "session binding unchanged: %s", "仍在原来的会话中：%s", "仍在原來的工作階段中：%s") \
  X(kNoticeNewSessionFailedFmt, "new session failed: %s", "新建会话失败：%s", "新建工作階段失敗：%s") \
  X(kNoticeClearContextFailedFmt, "clear context failed: %s", "清除上下文失败：%s", "清除上下文失敗：%s") \
  X(kNoticeNewSession, "new session", "已开始新的会话", "已開始新的工作階段") \
  X(kNoticeContextCleared, "context cleared", "上下文已清除", "上下文已清除") \
  /* What goal mode says in the conversation when a goal ends, is held back or cannot resume; the goal's codes stay as they are stored. */ \
  X(kNoticeGoalComplete, "goal complete", "目标已完成", "目標已完成") \
  X(kNoticeGoalBlockedFmt, "goal blocked: %s", "目标受阻：%s", "目標受阻：%s") \
  X(kNoticeGoalLimitReached, "goal continuation limit reached", "目标已达到继续次数上限", "目標已達到繼續次數上限") \
  X(kNoticeGoalIntercept, "goal intercept: incomplete todos remain (override with a second [goal:complete])", "目标被拦下：仍有未完成的待办（再次输出 [goal:complete] 可强制完成）", "目標被攔下：仍有未完成的待辦（再次輸出 [goal:complete] 可強制完成）") \
  X(kNoticeGoalIdleNudge, "goal nudge: the last turns called no tool; asked to make progress with tools or say what blocks it", "目标提醒：最近几轮没有调用工具，已要求用工具推进或说明受阻原因", "目標提醒：最近幾輪沒有呼叫工具，已要求用工具推進或說明受阻原因") \
  X(kNoticeGoalSelfCheck, "goal self-check: every todo is done; asked to check the work before completing", "目标自检：待办已全部完成，已要求在完成前检查成果", "目標自檢：待辦已全部完成，已要求在完成前檢查成果") \
  X(kNoticeGoalReadinessIntercept, "autoresearch readiness blocked completion", "自动研究的就绪检查阻止了完成", "自動研究的就緒檢查阻止了完成") \
  X(kNoticeGoalResumeFailedFmt, "autoresearch resume failed: %s", "自动研究恢复失败：%s", "自動研究恢復失敗：%s") \
  /* What the management words (/mcp, /hooks, /skills, /plugins, /model, /provider, /reload-cmd) answer a person's line with; names, counts and wrapped causes go in as they came. */ \
  X(kNoticePluginsFailedFmt, "plugins: %s", "插件包：%s", "插件包：%s") \
  X(kNoticePluginsShowUsage, "usage: /plugins show <name>", "用法：/plugins show <名称>", "用法：/plugins show <名稱>") \
  X(kNoticePluginsUnknownSubFmt, "unknown /plugins subcommand %s - try: /plugins or /plugins show <name>", "未知的 /plugins 子命令 %s，可用：/plugins 或 /plugins show <名称>", "未知的 /plugins 子命令 %s，可用：/plugins 或 /plugins show <名稱>") \
  /* The list and the description of installed plugin packages that /plugins answers with: names, versions, folders, sources, descriptions, commands and the codes a manifest writes (its kind, a skill's run mode, a server's transport) go in as they are. */ \
  X(kPluginsNoneInstalled, "plugins: none installed", "插件包：尚未安装任何插件包", "插件包：尚未安裝任何插件包") \
  X(kPluginsInstallHint, "install: kestrune plugin install <source> --yes, or use Settings -> Plugins", "安装：运行“kestrune plugin install <来源> --yes”，或使用“设置 -> 插件包”", "安裝：執行「kestrune plugin install <來源> --yes」，或使用「設定 -> 插件包」") \
  X(kPluginsListHeaderFmt, "plugins (%d):", "插件包（%d 个）：", "插件包（%d 個）：") \
  X(kPluginsListShowHint, "show details: /plugins show <name>", "查看详情：/plugins show <名称>", "檢視詳情：/plugins show <名稱>") \
  X(kPluginStateEnabled, "enabled", "已启用", "已啟用") \
  X(kPluginStateDisabled, "disabled", "已停用", "已停用") \
  X(kPluginsInvalidFmt, "invalid: %v", "无效：%v", "無效：%v") \
  X(kPluginsSkillsPartFmt, "%d skills", "skills %d 个", "skills %d 個") \
  X(kPluginsHooksPartFmt, "%d hooks", "hooks %d 个", "hooks %d 個") \
  X(kPluginsMcpPartFmt, "%d MCP", "MCP 服务器 %d 个", "MCP 伺服器 %d 個") \
  X(kPluginsNoCapabilities, "no exported capabilities", "没有提供任何功能", "沒有提供任何功能") \
  X(kPluginShowHeadFmt, "plugin %s [%s]", "插件包 %s [%s]", "插件包 %s [%s]") \
  X(kPluginShowVersionFmt, "version: %s", "版本：%s", "版本：%s") \
  X(kPluginShowKindFmt, "kind: %s", "清单：%s", "資訊清單：%s") \
  X(kPluginShowRootFmt, "root: %s", "文件夹：%s", "資料夾：%s") \
  X(kPluginShowSourceFmt, "source: %s", "来源：%s", "來源：%s") \
  X(kPluginShowCapabilitiesFmt, "capabilities: %d skills, %d hooks, %d MCP servers", "功能：skills %d 个，hooks %d 个，MCP 服务器 %d 个", "功能：skills %d 個，hooks %d 個，MCP 伺服器 %d 個") \
  X(kPluginShowUsageEnabled, "usage: enabled plugins load into new sessions; use /skills, invoke /<skill>, or ask naturally.", "用法：已启用的插件包会载入新会话；可以用 /skills 查看、输入 /<skill> 调用，或直接用自然语言提出。", "用法：已啟用的插件包會載入新工作階段；可以用 /skills 檢視、輸入 /<skill> 呼叫，或直接用自然語言提出。") \
  X(kPluginShowUsageDisabled, "usage: enable this plugin before its skills, hooks, or MCP servers participate in sessions.", "用法：先启用这个插件包，它的 skills、hooks 和 MCP 服务器才会在会话中生效。", "用法：先啟用這個插件包，它的 skills、hooks 和 MCP 伺服器才會在工作階段中生效。") \
  X(kPluginShowSkillsTitle, "skills:", "skills：", "skills：") \
  X(kPluginShowHooksTitle, "hooks:", "hooks：", "hooks：") \
  X(kPluginShowServersTitle, "mcpServers:", "MCP 服务器：", "MCP 伺服器：") \
  X(kPluginShowNoDescription, "(no description)", "（没有描述）", "（沒有描述）") \
  X(kPluginShowHookFmt, "  %s match=%s - %s", "  %s 匹配 %s - %s", "  %s 比對 %s - %s") \
  X(kPluginShowHookDescribedFmt, "  %s match=%s - %s - %s", "  %s 匹配 %s - %s - %s", "  %s 比對 %s - %s - %s") \
  X(kPluginShowNoInventory, "capabilities: no detailed inventory available", "功能：没有可列出的详细内容", "功能：沒有可列出的詳細內容") \
  /* The descriptions the program gives the hooks it adds to a package (its CLAUDE.md, its Codex session start script, its Claude settings' commands), as a person reads them; the package's name as it is. */ \
  X(kPluginHookClaudeContextFmt, "Plugin CLAUDE.md startup context from %s", "插件包 %s 在会话开始时载入的 CLAUDE.md 上下文", "插件包 %s 在工作階段開始時載入的 CLAUDE.md 上下文") \
  X(kPluginHookCodexStartFmt, "Codex-compatible session start hook from %s", "插件包 %s 的会话开始 hooks（兼容 Codex）", "插件包 %s 的工作階段開始 hooks（相容 Codex）") \
  X(kPluginHookClaudeSettings, "Claude-compatible hook from .claude/settings.json", "来自 .claude/settings.json 的 hooks（兼容 Claude）", "來自 .claude/settings.json 的 hooks（相容 Claude）") \
  X(kPluginShowWarningFmt, "warning: %s", "警告：%s", "警告：%s") \
  X(kNoticeMCPConnectFailedFmt, "mcp connect: %s", "连接 MCP 服务器失败：%s", "連線 MCP 伺服器失敗：%s") \
  X(kNoticeMCPConnectedFmt, "connected %s — %d tools", "已连接 %s，共 %d 个工具", "已連線 %s，共 %d 個工具") \
  X(kNoticeHooksUnknownSubFmt, "unknown /hooks subcommand %s — try: /hooks, /hooks trust", "未知的 /hooks 子命令 %s，可用：/hooks、/hooks trust", "未知的 /hooks 子命令 %s，可用：/hooks、/hooks trust") \
  X(kNoticeHooksNoWorkspace, "hooks trust: no workspace to trust", "信任 hooks：没有可信任的工作区", "信任 hooks：沒有可信任的工作區") \
  X(kNoticeHooksTrustFailedFmt, "hooks trust: %s", "信任 hooks 失败：%s", "信任 hooks 失敗：%s") \
  X(kNoticeHooksTrusted, "trusted this project's hooks — restart Kestrune to load them", "已信任此项目的 hooks，重新启动 Kestrune 后载入", "已信任此專案的 hooks，重新啟動 Kestrune 後載入") \
  X(kNoticeSkillEnableFailedFmt, "skill enable: %s", "启用 skill 失败：%s", "啟用 skill 失敗：%s") \
  X(kNoticeSkillDisableFailedFmt, "skill disable: %s", "停用 skill 失败：%s", "停用 skill 失敗：%s") \
  X(kNoticeSkillEnabledFmt, "enabled skill %s — restart or refresh the session for the prompt and tools to update", "已启用 skill %s，重新启动或刷新会话后提示词和工具才会更新", "已啟用 skill %s，重新啟動或重新整理工作階段後提示詞和工具才會更新") \
  X(kNoticeSkillDisabledFmt, "disabled skill %s — restart or refresh the session for the prompt and tools to update", "已停用 skill %s，重新启动或刷新会话后提示词和工具才会更新", "已停用 skill %s，重新啟動或重新整理工作階段後提示詞和工具才會更新") \
  X(kNoticeReloadWaitForTurn, "wait for the current turn to finish, then retry /reload-cmd", "请等当前回合结束后再重试 /reload-cmd", "請等目前回合結束後再重試 /reload-cmd") \
  X(kNoticeReloadFailedFmt, "reload-cmd: %s", "重新载入命令失败：%s", "重新載入命令失敗：%s") \
  X(kNoticeCommandsReloadedFmt, "commands reloaded (%d available)", "命令已重新载入（共 %d 个可用）", "命令已重新載入（共 %d 個可用）") \
  X(kNoticeModelConfigFailedFmt, "model: %s", "模型：%s", "模型：%s") \
  X(kNoticeProviderConfigFailedFmt, "provider: %s", "供应商：%s", "供應商：%s") \
  X(kNoticeMemoryV5Usage, "usage: /memory-v5 off|observe|compact|on|status", "用法：/memory-v5 off|observe|compact|on|status", "用法：/memory-v5 off|observe|compact|on|status") \
  X(kNoticeMemoryV5StatusFmt, "memory-v5: %s (%s)", "memory-v5：%s（%s）", "memory-v5：%s（%s）") \
  X(kNoticeMemoryV5FailedFmt, "memory-v5: %s", "memory-v5：%s", "memory-v5：%s") \
  X(kNoticeMemoryV5TurnRunning, "finish or cancel the current turn before changing memory-v5", "请先完成或取消当前回合，再更改 memory-v5", "請先完成或取消目前回合，再變更 memory-v5") \
  X(kNoticeMemoryV5NoConfigPath, "memory-v5: cannot resolve config path", "memory-v5：无法确定配置文件的路径", "memory-v5：無法確定設定檔的路徑") \
  X(kNoticeMemoryV5SetFmt, "memory-v5 set to %s", "memory-v5 已设为 %s", "memory-v5 已設為 %s") \
  /* The lists of providers and MCP servers the management words answer with; names go in as they are configured. */ \
  X(kListProviderModelsFmt, "%s — %d models", "%s — %d 个模型", "%s — %d 個模型") \
  X(kListProviderActive, " (active)", "（当前）", "（目前）") \
  X(kListProviderSwitchHint, "switch with /provider <name>", "用 /provider <名称> 切换", "用 /provider <名稱> 切換") \
  X(kProviderOneModelFmt, "provider %s — model: %s (switch with /model %s/%s)", "供应商 %s — 模型：%s（用 /model %s/%s 切换）", "供應商 %s — 模型：%s（用 /model %s/%s 切換）") \
  X(kProviderModelsFmt, "provider %s — %d models:", "供应商 %s — %d 个模型：", "供應商 %s — %d 個模型：") \
  X(kProviderModelSwitchHintFmt, "switch with /model %s/<model>", "用 /model %s/<模型> 切换", "用 /model %s/<模型> 切換") \
  X(kListMcpStartFailures, "MCP startup failures:", "MCP 服务器启动失败：", "MCP 伺服器啟動失敗：") \
  X(kListMcpStartFailureFmt, "%s (%s): %s", "%s（%s）：%s", "%s（%s）：%s") \
  /* What branching, forking and switching answer a person with; ids, names and turns go in as they are. */ \
  X(kErrCheckpointsUnavailable, "checkpoints unavailable", "检查点不可用", "檢查點無法使用") \
  X(kErrForkNeedsPersistence, "fork needs session persistence, which is disabled", "分叉需要保存会话，但会话保存已关闭", "分叉需要儲存工作階段，但工作階段儲存已關閉") \
  X(kErrForkWhileTurnRuns, "cannot fork while a turn is running", "回合进行中，无法分叉", "回合進行中，無法分叉") \
  X(kErrForkUnavailableFmt, "fork unavailable for turn %d (resumed session)", "无法在第 %d 轮分叉（恢复的会话）", "無法在第 %d 輪分叉（恢復的工作階段）") \
  X(kNoticeForkedFmt, "forked conversation at turn %d into a new session", "已在第 %d 轮把对话分叉为新的会话", "已在第 %d 輪把對話分叉為新的工作階段") \
  X(kErrBranchUnavailable, "branch unavailable", "无法创建分支", "無法建立分支") \
  X(kErrBranchNeedsPersistence, "branch needs session persistence, which is disabled", "分支需要保存会话，但会话保存已关闭", "分支需要儲存工作階段，但工作階段儲存已關閉") \
  X(kErrBranchWhileTurnRuns, "cannot branch while a turn is running", "回合进行中，无法创建分支", "回合進行中，無法建立分支") \
  X(kErrNothingToBranch, "nothing to branch yet", "还没有可以分支的内容", "還沒有可以分支的內容") \
  X(kNoticeCreatedBranchFmt, "created branch %s", "已创建分支 %s", "已建立分支 %s") \
  X(kErrPersistenceDisabled, "session persistence is disabled", "会话保存已关闭", "工作階段儲存已關閉") \
  X(kErrSwitchUsage, "usage: /switch <branch id|name>", "用法：/switch <分支 ID|名称>", "用法：/switch <分支 ID|名稱>") \
  X(kErrSwitchWhileTurnRuns, "cannot switch branches while a turn is running", "回合进行中，无法切换分支", "回合進行中，無法切換分支") \
  X(kErrBranchNotFoundFmt, "branch %q not found", "找不到分支 %q", "找不到分支 %q") \
  X(kErrBranchAmbiguousFmt, "branch %q is ambiguous", "分支 %q 不明确，匹配到多个分支", "分支 %q 不明確，符合多個分支") \
  X(kNoticeSwitchedBranchFmt, "switched to branch %s", "已切换到分支 %s", "已切換到分支 %s") \
  X(kNoticeBranchesFailedFmt, "branches: %s", "分支：%s", "分支：%s") \
  X(kBranchTreeHeader, "branches:", "分支：", "分支：") \
  X(kBranchTreeNone, "branches: none", "分支：无", "分支：無") \
  X(kBranchTreeCurrent, "current", "当前", "目前") \
  X(kBranchTreeOneTurn, "1 turn", "1 轮", "1 輪") \
  X(kBranchTreeTurnsFmt, "%d turns", "%d 轮", "%d 輪") \
  /* What "/compact" answers in the conversation. */ \
  X(kNoticeCompactionFailedFmt, "compaction failed: %s", "压缩失败：%s", "壓縮失敗：%s") \
  X(kErrTurnAlreadyRunning, "turn already running", "已有回合在进行", "已有回合在進行") \
  X(kErrClearWhileTurnRuns, "cannot clear while a turn is running", "回合进行中，无法清空会话", "回合進行中，無法清除工作階段") \
  X(kErrNoConversationToCompact, "this session has no conversation to compact", "此会话没有可压缩的对话", "此工作階段沒有可壓縮的對話") \
  X(kNoticeCompacted, "compacted", "已压缩", "已壓縮") \
  /* What "/rewind" and its undo answer in the conversation; turns and counts go in as numbers. */ \
  X(kErrCheckpointTurnNotFoundFmt, "checkpoint turn %d not found", "找不到第 %d 轮的检查点", "找不到第 %d 輪的檢查點") \
  X(kErrConversationRewindResumedFmt, "conversation rewind unavailable for turn %d (resumed session)", "无法把对话回退到第 %d 轮（恢复的会话）", "無法把對話回退到第 %d 輪（恢復的工作階段）") \
  X(kErrConversationRewindCompactedFmt, "conversation rewind unavailable for turn %d: the conversation was compacted past this point", "无法把对话回退到第 %d 轮：对话已压缩到这一点之后", "無法把對話回退到第 %d 輪：對話已壓縮到這一點之後") \
  X(kNoticeUndidCodeRewindFmt, "undid code rewind — %d file(s) restored, %d removed", "已撤销代码回退，恢复了 %d 个文件，删除了 %d 个", "已復原程式碼回退，還原了 %d 個檔案，刪除了 %d 個") \
  X(kNoticeRewoundCodeFmt, "rewound code to turn %d — %d file(s) restored, %d removed", "已把代码回退到第 %d 轮，恢复了 %d 个文件，删除了 %d 个", "已把程式碼回退到第 %d 輪，還原了 %d 個檔案，刪除了 %d 個") \
  X(kErrRewindWhileTurnRuns, "cannot rewind while a turn is running", "回合进行中，无法回退", "回合進行中，無法回退") \
  X(kNoticeRewoundConversationFmt, "rewound conversation to turn %d", "已把对话回退到第 %d 轮", "已把對話回退到第 %d 輪") \
  /* A rewind's conversation side failing: each frame wraps what went wrong below it (%w keeps the cause). */ \
  X(kErrRewindIdentifyBeforeFmt, "identify pre-rewind transcript: %w", "读取回退前的对话记录：%w", "讀取回退前的對話記錄：%w") \
  X(kErrRewindIdentifyAfterFmt, "identify rewound transcript: %w", "读取回退后的对话记录：%w", "讀取回退後的對話記錄：%w") \
  X(kErrRewindPrepareFmt, "prepare rewind checkpoint recovery: %w", "为回退准备检查点的恢复记录：%w", "為回退準備檢查點的復原記錄：%w") \
  X(kErrRewindPersistFmt, "persist rewound conversation: %w", "保存回退后的对话：%w", "儲存回退後的對話：%w") \
  X(kErrRewindRemoveAbortedIntentFmt, "remove aborted checkpoint truncate intent: %w", "删除已放弃的检查点截断记录：%w", "刪除已放棄的檢查點截斷記錄：%w") \
  X(kErrRewindMarkCommittedFmt, "mark rewound transcript committed: %w", "标记回退后的对话记录已写入：%w", "標記回退後的對話記錄已寫入：%w") \
  X(kErrRewindTruncateFmt, "truncate rewind checkpoints: %w", "截断回退之后的检查点：%w", "截斷回退之後的檢查點：%w") \
  X(kErrRewindRestoreTranscriptFmt, "restore transcript after checkpoint truncate failure: %w", "检查点截断失败后恢复对话记录：%w", "檢查點截斷失敗後復原對話記錄：%w") \
  X(kErrRewindAbortCompensatedFmt, "abort compensated checkpoint truncate: %w", "撤回已复原的检查点截断：%w", "撤回已復原的檢查點截斷：%w") \
  X(kErrCheckpointStoreChangedAfterTruncate, "checkpoint store changed after committed truncate", "检查点已截断，但检查点存储随后已更换", "檢查點已截斷，但檢查點存放區隨後已更換") \
  /* The write receipts a selective reject reads and records, without a checkpoint store. */ \
  X(kErrReceiptRecordNoStore, "record user-authorized receipt: no active checkpoint store", "记录经你同意的改动：没有可用的检查点存储", "記錄經你同意的變更：沒有可用的檢查點存放區") \
  X(kErrReceiptTurnNoStore, "current receipt turn: no active checkpoint store", "读取改动所属的回合：没有可用的检查点存储", "讀取變更所屬的回合：沒有可用的檢查點存放區") \
  X(kErrReceiptLookupNoStore, "lookup receipt: no active checkpoint store", "查找改动记录：没有可用的检查点存储", "查找變更記錄：沒有可用的檢查點存放區") \
  /* A message the composer sends while a turn runs that is a local command ("/" or "!" first). */ \
  X(kErrTrackedSubmissionLocalCommand, "tracked model submission does not accept local commands", "发给模型的消息不能是本地命令（以 / 或 ! 开头）", "傳給模型的訊息不能是本機命令（以 / 或 ! 開頭）") \
  X(kErrTrackedQueueLocalCommand, "tracked turn queue does not accept local commands", "回合进行中，本地命令（以 / 或 ! 开头）不能排队，请在回合结束后再输入", "回合進行中，本機命令（以 / 或 ! 開頭）不能排隊，請在回合結束後再輸入") \
  X(kErrTrackedGuidanceLocalCommand, "tracked guidance does not accept local commands", "给进行中回合的引导不能是本地命令（以 / 或 ! 开头）", "給進行中回合的引導不能是本機命令（以 / 或 ! 開頭）") \
  /* A background job the session's jobs list names. */ \
  X(kErrBackgroundJobsUnavailable, "background jobs unavailable", "后台任务不可用", "背景工作無法使用") \
  X(kErrBackgroundJobNoSession, "background job unavailable: no active session", "后台任务不可用：没有活动的会话", "背景工作無法使用：沒有使用中的工作階段") \
  X(kErrBackgroundJobNotFoundFmt, "background job %q not found", "找不到后台任务 %q", "找不到背景工作 %q") \
  X(kErrBackgroundJobStillRunningFmt, "background job %q is still running", "后台任务 %q 仍在运行", "背景工作 %q 仍在執行") \
  X(kErrBackgroundJobStillStoppingFmt, "background job %q is still stopping", "后台任务 %q 正在停止", "背景工作 %q 正在停止") \
  X(kErrBackgroundJobNoLongerRunningFmt, "background job %q is no longer running", "后台任务 %q 已不在运行", "背景工作 %q 已不在執行") \
  /* An answer to an approval or a question that nothing waits for any more, and closing the only tab. */ \
  X(kErrApprovalTargetGone, "approval target is no longer available", "等待批准的会话已不可用", "等待核准的工作階段已無法使用") \
  X(kErrApprovalNotPendingFmt, "approval request %q is no longer pending", "批准请求 %q 已不在等待中", "核准請求 %q 已不在等待中") \
  X(kErrQuestionTargetGone, "question target is no longer available", "提出这个问题的会话已不可用", "提出這個問題的工作階段已無法使用") \
  X(kErrQuestionNotPendingFmt, "question %q is no longer pending", "问题 %q 已不在等待回答", "問題 %q 已不在等待回答") \
  X(kErrCannotCloseLastTab, "cannot close the last tab", "不能关闭最后一个标签页", "不能關閉最後一個分頁") \
  /* A tab's model, its workspace restarted at a corrected folder, and a session resumed in it. */ \
  X(kErrUnknownModelFmt, "unknown model %q", "未知模型 %q", "未知的模型 %q") \
  X(kErrModelProviderNotAddedFmt, "model %q is not available because provider %q is not added", "模型 %q 不可用，因为服务商 %q 尚未添加", "模型 %q 無法使用，因為供應商 %q 尚未新增") \
  X(kErrModelProviderNoKeyFmt, "model %q is not available because provider %q has no key", "模型 %q 不可用，因为服务商 %q 没有密钥", "模型 %q 無法使用，因為供應商 %q 沒有金鑰") \
  X(kErrWorkspaceRestartFailed, "workspace failed to restart with corrected root", "工作区改用更正后的文件夹重新启动失败", "工作區改用更正後的資料夾重新啟動失敗") \
  X(kErrWorkspaceRestartFailedFmt, "workspace failed to restart with corrected root: %s", "工作区改用更正后的文件夹重新启动失败：%s", "工作區改用更正後的資料夾重新啟動失敗：%s") \
  X(kErrResumeSessionFmt, "resume session: %s", "恢复会话：%s", "恢復工作階段：%s") \
  X(kErrResumeSessionNotBuilt, "resume session: controller was not built", "恢复会话：会话未能启动", "恢復工作階段：工作階段未能啟動") \
  /* The refusal of a change that rebuilds a busy session, and the names of what it would change. */ \
  X(kBusyBeforeChangingFmt, "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing %s", "请先完成或取消当前回合、回答待处理的提问并停止后台任务，然后再更改%s", "請先完成或取消目前回合、回答待處理的提問並停止背景工作，然後再變更%s") \
  X(kBusyBeforeDeletingProviderFmt, "finish or cancel active work using %q before deleting the provider", "请先完成或取消正在使用 %q 的工作，然后再删除该服务商", "請先完成或取消正在使用 %q 的工作，然後再刪除該供應商") \
  X(kBusyBeforeRemovingProviderAccessFmt, "finish or cancel active work using %q before removing the provider access", "请先完成或取消正在使用 %q 的工作，然后再移除该服务商的访问权限", "請先完成或取消正在使用 %q 的工作，然後再移除該供應商的存取權限") \
  X(kBusySubjectMcpServer, "MCP server", "MCP 服务器", "MCP 伺服器") \
  X(kBusySubjectGitBranch, "git branch", "git 分支", "git 分支") \
  X(kBusySubjectStudentMode, "student mode", "学生模式", "學生模式") \
  X(kBusySubjectModel, "model", "模型", "模型") \
  X(kBusySubjectEffort, "effort", "推理强度", "推理強度") \
  X(kBusySubjectTokenMode, "token mode", "token 模式", "token 模式") \
  X(kBusySubjectSettings, "settings", "设置", "設定") \
  X(kBusySubjectProviderKey, "provider key", "服务商密钥", "供應商金鑰") \
  X(kBusySubjectProvider, "provider", "服务商", "供應商") \
  X(kBusySubjectProviderAccess, "provider access", "服务商访问权限", "供應商存取權限") \
  X(kBusySubjectAutoPlan, "auto-plan", "自动规划", "自動規劃") \
  X(kBusySubjectPlugins, "plugins", "插件包", "插件包") \
  X(kBusySubjectReasoningLanguage, "reasoning language", "推理语言", "推理語言") \
  X(kBusySubjectStudentSkillProfile, "student Skill profile", "学生 skill 配置", "學生 skill 設定檔") \
  /* The rewind's, undo's and selective reject's refusals, the summary's while a turn runs, and the branch tree's title of a branch without words. */ \
  X(kErrRewindWhileJobsRun, "cannot rewind while background tasks are still running or stopping", "后台任务仍在运行或正在停止，无法回退", "背景工作仍在執行或正在停止，無法回退") \
  X(kErrRewindClosedSession, "cannot rewind a closed session", "会话已关闭，无法回退", "工作階段已關閉，無法回退") \
  X(kErrInvalidRewindScopeFmt, "invalid rewind scope %d", "无效的回退范围 %d", "無效的回退範圍 %d") \
  X(kErrInvalidRewindScopeWordFmt, "invalid rewind scope %q", "无效的回退范围 %q", "無效的回退範圍 %q") \
  X(kErrRewindPartUnavailableFmt, "%s unavailable: %s", "%s不可用：%s", "%s無法使用：%s") \
  X(kRewindPartRewind, "rewind", "回退", "回退") \
  X(kRewindPartUndo, "undo", "撤销", "復原") \
  X(kRewindPartSelectiveReject, "selective reject", "选择性拒绝", "選擇性拒絕") \
  X(kRewindSourceTabRequired, "source tab is required", "需要指明来源标签页", "需要指明來源分頁") \
  X(kRewindSourceTabNotOpen, "source tab is not open", "来源标签页没有打开", "來源分頁沒有開啟") \
  X(kRewindSourceTabChanged, "source tab changed", "来源标签页已改变", "來源分頁已變更") \
  X(kRewindUndoAuthorityRequired, "authority is required", "需要撤销的凭据", "需要復原的憑據") \
  X(kRewindNoHunkReject, "controller does not support hunk reject", "此会话不支持拒绝单个改动块", "此工作階段不支援拒絕單一變更區塊") \
  X(kErrChannelSessionReadOnly, "channel session is read-only", "频道会话是只读的", "頻道工作階段是唯讀的") \
  X(kErrRestorePlanStale, "restore plan is stale", "这次回退的计划已过期", "這次回退的計劃已過期") \
  X(kErrRestorePlanStaleFmt, "restore plan is stale: %s", "这次回退的计划已过期：%s", "這次回退的計劃已過期：%s") \
  X(kErrRestorePlanNotFound, "restore plan not found", "找不到这次回退的计划", "找不到這次回退的計劃") \
  X(kRewindStaleSessionChanged, "session or checkpoint store changed", "会话或检查点存储已改变", "工作階段或檢查點存放區已變更") \
  X(kRewindStaleTranscriptChanged, "transcript changed after preview", "预览之后对话记录已改变", "預覽之後對話記錄已變更") \
  X(kRewindStaleBoundaryChanged, "conversation boundary changed after preview", "预览之后对话的分界已改变", "預覽之後對話的分界已變更") \
  X(kRewindStaleCompacted, "conversation compacted past the rewind boundary", "对话已压缩到回退的分界之后", "對話已壓縮到回退的分界之後") \
  X(kRewindStaleConversationChanged, "conversation changed after rewind", "回退之后对话已改变", "回退之後對話已變更") \
  X(kErrSummarizeWhileTurnRuns, "cannot summarize while a turn is running", "回合进行中，无法总结", "回合進行中，無法總結") \
  X(kErrSummarizeResumedFmt, "summarize unavailable for turn %d (resumed session)", "无法总结第 %d 轮（恢复的会话）", "無法總結第 %d 輪（恢復的工作階段）") \
  X(kBranchUntitled, "(untitled)", "（未命名）", "（未命名）") \
  X(kBranchLabelJsonArray, "JSON array", "JSON 数组", "JSON 陣列") \
  X(kBranchLabelJsonObject, "JSON object", "JSON 对象", "JSON 物件") \
  X(kBranchLabelJsonSuccess, "JSON response: success", "JSON 响应：成功", "JSON 回應：成功") \
  X(kBranchLabelJsonError, "JSON payload: error", "JSON 内容：错误", "JSON 內容：錯誤") \
  X(kErrUnknownHookEventFmt, "unknown hook event %q", "未知的 hooks 事件 %q", "未知的 hooks 事件 %q") \
  X(kErrMemoryV5BadSettingFmt, "memory-v5 %q: must be off|observe|compact|on|status", "memory-v5 %q：必须是 off|observe|compact|on|status 之一", "memory-v5 %q：必須是 off|observe|compact|on|status 之一") \
  X(kErrSkillsNoSettingsFile, "skills: no user settings file to save the choice in", "skills：没有可以保存这个选择的用户设置文件", "skills：沒有可以儲存這個選擇的使用者設定檔") \
  X(kErrMcpConnectedNotReloadedFmt, "connected, but reloading config to save failed: %s", "已连接，但为保存而重新读取配置失败：%s", "已連線，但為儲存而重新讀取設定失敗：%s") \
  X(kErrMcpConnectedRejectedFmt, "connected, but config rejected the entry: %s", "已连接，但配置拒绝了这个条目：%s", "已連線，但設定拒絕了這個項目：%s") \
  X(kErrMcpConnectedNotSavedFmt, "connected, but saving config failed: %s", "已连接，但保存配置失败：%s", "已連線，但儲存設定失敗：%s") \
  X(kErrMcpDefinedElsewhereFmt, "MCP server %q is defined in %s and was not removed", "MCP 服务器 %q 定义在 %s 中，没有被移除", "MCP 伺服器 %q 定義在 %s 中，沒有被移除") \
  X(kMcpUneditableFile, "a file this session cannot edit", "此会话无法编辑的文件", "此工作階段無法編輯的檔案") \
  X(kErrNoMcpServerFmt, "no MCP server named %q", "没有名为 %q 的 MCP 服务器", "沒有名為 %q 的 MCP 伺服器") \
  X(kErrUnknownSkillFmt, "unknown skill: %s", "未知 skill：%s", "未知 skill：%s") \
  /* A restored tab whose transcript could not be read. */ \
  X(kSessionFileIsAFolderFmt, "%s is a folder, not a conversation's file", "%s 是一个文件夹，不是对话文件", "%s 是一個資料夾，不是對話檔案") \
  X(kEarlierConversationUnreadableFmt, "The earlier conversation could not be read, so this tab starts a new one; its file was left as it was (%s).", "无法读取之前的对话，此标签页将开始新的对话；原文件保持不变（%s）。", "無法讀取先前的對話，此分頁將開始新的對話；原檔案保持不變（%s）。") \
  /* A desktop tab's own refusals and the frames of its saves, as the page shows them. */ \
  X(kErrTabNotFoundFmt, "tab %q not found", "找不到标签页 %q", "找不到分頁 %q") \
  X(kErrDuplicateTabFmt, "duplicate tab %q", "标签页 %q 重复", "分頁 %q 重複") \
  X(kErrTabOrderLengthMismatch, "tab order length mismatch", "标签页顺序的数量与打开的标签页不符", "分頁順序的數量與開啟的分頁不符") \
  X(kErrTabChangedWhileClosingFmt, "tab %q changed while saving before close", "标签页 %q 在关闭前保存时发生了变化", "分頁 %q 在關閉前儲存時發生了變化") \
  X(kErrTabNoDetachablePathFmt, "tab %q is still at work and has no session file to go on in once it is closed; stop what it is doing, then close it", "标签页 %q 仍在运行，且没有可在关闭后继续运行的会话文件；请先停止它正在做的事，再关闭它", "分頁 %q 仍在執行，且沒有可在關閉後繼續執行的工作階段檔案；請先停止它正在做的事，再關閉它") \
  X(kErrSaveBeforeClosingTabFmt, "save current session before closing tab: %w", "关闭标签页前保存当前会话：%w", "關閉分頁前儲存目前工作階段：%w") \
  X(kErrSaveMetaBeforeClosingTabFmt, "save current session metadata before closing tab: %w", "关闭标签页前保存当前会话的信息：%w", "關閉分頁前儲存目前工作階段的資訊：%w") \
  X(kErrSaveTelemetryBeforeClosingTabFmt, "save telemetry before closing tab: %w", "关闭标签页前保存运行记录：%w", "關閉分頁前儲存執行記錄：%w") \
  X(kErrVisibleTabsChangedPreparing, "visible tabs changed while preparing to switch tabs", "准备切换标签页时，显示的标签页发生了变化", "準備切換分頁時，顯示的分頁發生了變化") \
  X(kErrVisibleTabsChangedSaving, "visible tabs changed while saving before switching tabs", "切换标签页前保存时，显示的标签页发生了变化", "切換分頁前儲存時，顯示的分頁發生了變化") \
  X(kErrSaveMetaBeforeSwitchingTabsFmt, "save current session metadata before switching tabs: %w", "切换标签页前保存当前会话的信息：%w", "切換分頁前儲存目前工作階段的資訊：%w") \
  X(kErrSaveMetaBeforeSwitchingSessionsFmt, "save current session metadata before switching sessions: %w", "切换会话前保存当前会话的信息：%w", "切換工作階段前儲存目前工作階段的資訊：%w") \
  X(kErrFlushTelemetryBeforeSwitchingFmt, "flush telemetry before switching sessions: %w", "切换会话前写出运行记录：%w", "切換工作階段前寫出執行記錄：%w") \
  X(kErrFlushTelemetryAtReplacementFmt, "flush telemetry at session replacement barrier: %w", "替换会话时写出运行记录：%w", "替換工作階段時寫出執行記錄：%w") \
  X(kErrRuntimeNotDetachable, "current session runtime cannot be detached", "当前会话无法从标签页分离", "目前工作階段無法從分頁分離") \
  X(kErrStudentModeTabClosed, "student mode change became stale because the tab was closed", "学生模式的更改已失效，因为标签页已关闭", "學生模式的變更已失效，因為分頁已關閉") \
  X(kErrStudentModeControllerChanged, "student mode change became stale because the controller changed", "学生模式的更改已失效，因为会话已被替换", "學生模式的變更已失效，因為工作階段已被替換") \
  X(kErrNoActiveTab, "no active tab", "没有当前标签页", "沒有目前分頁") \
  X(kErrWorkspaceRootRequired, "workspaceRoot is required", "需要指定工作区文件夹", "需要指定工作區資料夾") \
  X(kErrCreateGlobalWorkspaceFmt, "create global workspace: %w", "创建全局工作区：%w", "建立全域工作區：%w") \
  /* A session saved before something the person asked for; the action's name is its own entry. */ \
  X(kErrSaveSessionFmt, "save current session: %w", "保存当前会话：%w", "儲存目前工作階段：%w") \
  X(kErrSaveSessionBeforeFmt, "save current session before %s: %w", "在%s之前保存当前会话：%w", "在%s之前儲存目前工作階段：%w") \
  X(kNoticeSessionAutosaveFailedFmt, "Session autosave failed: %s", "会话自动保存失败：%s", "工作階段自動儲存失敗：%s") \
  X(kNoticeConversationNotSavedFmt, "This conversation is not being saved: %s. Free the folder %s (a file in its place, a full disk or no permission to write there) and the next turn saves it; closing it before then loses it.", "此对话没有被保存：%s。请腾出文件夹 %s（该位置被同名文件占用、磁盘已满或没有写入权限），下一轮对话时会将其保存；在此之前关闭会丢失此对话。", "此對話沒有被儲存：%s。請騰出資料夾 %s（該位置被同名檔案佔用、磁碟已滿或沒有寫入權限），下一輪對話時會將其儲存；在此之前關閉會遺失此對話。") \
  X(kErrCreateSessionDirFmt, "create session dir: %w", "创建会话文件夹：%w", "建立工作階段資料夾：%w") \
  X(kNoticeTabsKeptInMemoryFmt, "The open tabs could not be saved (%s); this change is kept in memory until the next save.", "打开的标签页无法保存（%s），这次更改暂存在内存中，下次保存时一并写入。", "開啟的分頁無法儲存（%s），這次變更暫存在記憶體中，下次儲存時一併寫入。") \
  X(kNoticeSessionSaveFailedBeforeFmt, "Session save failed before %s: %s", "在%s之前保存会话失败：%s", "在%s之前儲存工作階段失敗：%s") \
  X(kNoticeSessionPathRetriesStopped, ". Automatic retries stopped for this session. Move Kestrune storage to a shorter valid path or reopen the session after renaming it.", "。此会话已停止自动重试。请把 Kestrune 的存储移到更短的有效路径，或重命名会话后重新打开。", "。此工作階段已停止自動重試。請把 Kestrune 的儲存位置移到較短的有效路徑，或重新命名工作階段後重新開啟。") \
  X(kSaveActionAutosave, "autosave", "自动保存", "自動儲存") \
  X(kSaveActionSwitchingTabs, "switching tabs", "切换标签页", "切換分頁") \
  X(kSaveActionSwitchingSessions, "switching sessions", "切换会话", "切換工作階段") \
  X(kSaveActionChangingStudentMode, "changing student mode", "更改学生模式", "變更學生模式") \
  X(kSaveActionRebuildingSettings, "rebuilding settings", "重新应用设置", "重新套用設定") \
  X(kSaveActionProviderKey, "provider key", "更改服务商密钥", "變更供應商金鑰") \
  X(kSaveActionChangingModel, "changing model", "更改模型", "變更模型") \
  X(kSaveActionChangingEffort, "changing effort", "更改推理强度", "變更推理強度") \
  X(kSaveActionChangingTokenMode, "changing token mode", "更改 token 模式", "變更 token 模式") \
  /* What ends a session, a topic or a workspace refuses, and the frames of its saves, as the page shows them. */ \
  X(kErrTopicIDRequired, "topicID is required", "需要指定话题", "需要指定話題") \
  X(kErrTopicNotFoundFmt, "topic %q not found", "找不到话题 %q", "找不到話題 %q") \
  X(kErrWorkspacePathRequired, "workspace path is required", "需要指定工作区路径", "需要指定工作區路徑") \
  X(kErrWorkspaceHasRunningSessions, "workspace has running sessions; stop them before removing", "工作区中有正在运行的会话；请先停止它们再移除", "工作區中有正在執行的工作階段；請先停止它們再移除") \
  X(kErrWorkspaceSessionsChangedPreparing, "workspace sessions changed while preparing to remove workspace", "准备移除工作区时，工作区的会话发生了变化", "準備移除工作區時，工作區的工作階段發生了變化") \
  X(kErrWorkspaceSessionsChangedSaving, "workspace sessions changed while saving before removing workspace", "移除工作区前保存时，工作区的会话发生了变化", "移除工作區前儲存時，工作區的工作階段發生了變化") \
  X(kErrSaveBeforeRemovingWorkspaceFmt, "save current session before removing workspace: %w", "移除工作区前保存当前会话：%w", "移除工作區前儲存目前工作階段：%w") \
  X(kErrSaveTelemetryBeforeRemovingSessionFmt, "save telemetry for %q before removing session: %w", "移除会话前保存 %q 的运行记录：%w", "移除工作階段前儲存 %q 的執行記錄：%w") \
  X(kErrStopSessionBeforeRemovalFmt, "stop session %q before removal: %w", "移除前停止会话 %q：%w", "移除前停止工作階段 %q：%w") \
  X(kErrSaveSessionBeforeRemovalFmt, "save session %q before removal: %w", "移除前保存会话 %q：%w", "移除前儲存工作階段 %q：%w") \
  X(kErrProjectNotFoundFmt, "project %q not found", "找不到项目 %q", "找不到專案 %q") \
  X(kErrDuplicateProjectFmt, "duplicate project %q", "项目 %q 重复", "專案 %q 重複") \
  X(kErrDuplicateGlobalSection, "duplicate global section", "全局部分重复", "全域部分重複") \
  X(kErrProjectOrderLengthMismatch, "project order length mismatch", "项目顺序的数量与已知的项目不符", "專案順序的數量與已知的專案不符") \
  X(kErrHomeDirectoryUnknown, "home directory is unknown", "无法确定主文件夹", "無法確定主資料夾") \
  X(kErrNotADirectoryFmt, "%s is not a directory", "%s 不是文件夹", "%s 不是資料夾") \
  X(kErrSessionCleanupInProgressFmt, "session cleanup is still in progress: %s", "会话仍在清理中：%s", "工作階段仍在清理中：%s") \
  X(kErrSessionIsOpenFmt, "session is open: %s", "会话已打开：%s", "工作階段已開啟：%s") \
  /* What starting a new session or clearing one says when a step fails: the session's lease, its telemetry, the removal of its files and their cleanup mark (the cleanup's intent stays its stored code), and a tab closed meanwhile. */ \
  X(kErrAcquireLeaseForNewSessionFmt, "acquire lease for new session: %w", "获取新会话的写入权：%w", "取得新工作階段的寫入權：%w") \
  X(kErrAcquireLeaseForClearedSessionFmt, "acquire lease for cleared session: %w", "获取清空后会话的写入权：%w", "取得清除後工作階段的寫入權：%w") \
  X(kErrNewSessionTabClosed, "new session became stale because the tab was closed", "新会话已失效，因为标签页已关闭", "新工作階段已失效，因為分頁已關閉") \
  X(kErrClearSessionTabClosed, "clear session became stale because the tab was closed", "清空会话已失效，因为标签页已关闭", "清除工作階段已失效，因為分頁已關閉") \
  X(kErrFlushTelemetryBeforeClearingFmt, "flush telemetry before clearing session: %w", "清空会话前写出运行记录：%w", "清除工作階段前寫出執行記錄：%w") \
  X(kErrFlushTelemetryBeforeNewSessionFmt, "flush telemetry before starting a new session: %w", "开始新会话前写出运行记录：%w", "開始新工作階段前寫出執行記錄：%w") \
  X(kErrFlushTelemetryAfterNewSessionFmt, "flush telemetry after starting a new session: %w", "开始新会话后写出运行记录：%w", "開始新工作階段後寫出執行記錄：%w") \
  X(kErrFlushTelemetryAfterStoppingFmt, "flush telemetry after stopping active session: %w", "停止当前会话后写出运行记录：%w", "停止目前工作階段後寫出執行記錄：%w") \
  X(kErrInitTelemetryAfterClearingFmt, "initialize telemetry after clearing session: %w", "清空会话后初始化运行记录：%w", "清除工作階段後初始化執行記錄：%w") \
  X(kErrInitTelemetryForNewSessionFmt, "initialize telemetry for new session: %w", "为新会话初始化运行记录：%w", "為新工作階段初始化執行記錄：%w") \
  X(kErrInitTelemetryAfterActiveClearFmt, "initialize telemetry after clearing active session: %w", "清空当前会话后初始化运行记录：%w", "清除目前工作階段後初始化執行記錄：%w") \
  X(kErrNewSessionKeptInMemoryFmt, "the new session is kept in memory until the open tabs can be saved: %w", "新会话暂存在内存中，直到能保存打开的标签页：%w", "新工作階段暫存在記憶體中，直到能儲存開啟的分頁：%w") \
  X(kErrMarkActiveCleanupPendingFmt, "mark active session cleanup pending: %w", "将当前会话标记为待清理：%w", "將目前工作階段標記為待清理：%w") \
  X(kErrRemoveClearedTelemetryFmt, "remove cleared session telemetry: %w", "删除已清空会话的运行记录：%w", "刪除已清除工作階段的執行記錄：%w") \
  X(kErrRemoveActiveArtifactsFmt, "remove active session artifacts: %w", "删除当前会话的文件：%w", "刪除目前工作階段的檔案：%w") \
  X(kErrFinishDeletingArtifactsFmt, "finish deleting session artifacts: %w", "删除会话的其余文件：%w", "刪除工作階段的其餘檔案：%w") \
  X(kErrRemoveDeletedTelemetryFmt, "remove deleted session telemetry: %w", "删除已删除会话的运行记录：%w", "刪除已刪除工作階段的執行記錄：%w") \
  X(kErrMarkClearCleanupPendingFmt, "mark clear cleanup pending: %w", "将清空的会话标记为待清理：%w", "將清除的工作階段標記為待清理：%w") \
  X(kErrMarkDeleteCleanupPendingFmt, "mark delete cleanup pending: %w", "将删除的会话标记为待清理：%w", "將刪除的工作階段標記為待清理：%w") \
  /* What connecting a model service during onboarding refuses; names, models, addresses and the causes go in as they came. */ \
  X(kErrOnboardingKeyRequired, "key is required", "需要填写密钥", "需要填寫金鑰") \
  X(kErrOnboardingValidateFmt, "validate: %w", "验证失败：%w", "驗證失敗：%w") \
  X(kErrOnboardingSaveFmt, "save: %w", "保存失败：%w", "儲存失敗：%w") \
  X(kErrOnboardingNameRequired, "name is required", "需要填写名称", "需要填寫名稱") \
  X(kErrOnboardingNameCharactersFmt, "name %q: use letters, digits, '-' and '_'", "名称 %q：只能使用字母、数字、“-”和“_”", "名稱 %q：只能使用字母、數字、「-」和「_」") \
  X(kErrOnboardingModelRequired, "model is required", "需要填写模型", "需要填寫模型") \
  X(kErrOnboardingBaseURLRequired, "base URL is required", "需要填写服务地址", "需要填寫服務位址") \
  X(kErrOnboardingBaseURLSchemeFmt, "base URL %q: an http or https address is required", "服务地址 %q：需要 http 或 https 地址", "服務位址 %q：需要 http 或 https 位址") \
  X(kErrOnboardingBaseURLHasKey, "base URL: the key goes in its own field, not in the address", "服务地址：密钥请填在单独的输入框中，不要写进地址", "服務位址：金鑰請填在單獨的欄位中，不要寫進位址") \
  X(kErrOnboardingKeyNeedsHTTPS, "a key is sent only over https, or over http to this machine", "密钥只能通过 https 发送，或通过 http 发送到本机", "金鑰只能透過 https 傳送，或透過 http 傳送到本機") \
  X(kErrOnboardingModelNotOfferedFmt, "model %q is not offered by %s; it lists: %s", "模型 %q 不在 %s 提供的模型中；它提供的有：%s", "模型 %q 不在 %s 提供的模型中；它提供的有：%s") \
  /* The refusals of the workspace's files, images and exports, and what a file's preview says instead of its content; paths go in as they came. */ \
  X(kErrFilesWorkspaceNotReady, "workspace is not ready", "工作区尚未就绪", "工作區尚未就緒") \
  X(kErrFilesInvalidPath, "invalid argument", "无效的路径", "無效的路徑") \
  X(kErrFilesUnsupportedImage, "workspace file is not a supported image", "该工作区文件不是支持的图片", "該工作區檔案不是支援的圖片") \
  X(kErrFilesCopyImage, "copy image to clipboard", "无法把图片复制到剪贴板", "無法將圖片複製到剪貼簿") \
  X(kErrFilesExportNotChosen, "export path was not chosen in the save dialog", "导出路径不是在保存对话框中选择的", "匯出路徑不是在儲存對話框中選擇的") \
  X(kErrSaveExportFmt, "save export %q: %w", "保存导出文件 %q：%w", "儲存匯出檔案 %q：%w") \
  X(kErrDecodeExportFmt, "decode export payload: %w", "解码导出内容：%w", "解碼匯出內容：%w") \
  X(kErrWindowNotReady, "the window is not ready", "窗口尚未就绪", "視窗尚未就緒") \
  X(kPreviewInvalidPath, "invalid path", "无效的路径", "無效的路徑") \
  X(kPreviewPathIsDirectory, "path is a directory", "该路径是文件夹", "該路徑是資料夾") \
  X(kPreviewNotRegularFile, "path is not a regular file", "该路径不是普通文件", "該路徑不是一般檔案") \
  X(kPreviewInvalidTab, "invalid tab", "无效的标签页", "無效的分頁") \
  /* A tab moved to another session, the recovery branch of a stale runtime, and the saves of the open tabs and a new tab's profile. */ \
  X(kErrRebindTabNotReady, "tab is not ready", "标签页尚未就绪", "分頁尚未就緒") \
  X(kErrRebindSessionPathRequired, "session path is required", "需要指定会话文件", "需要指定工作階段檔案") \
  X(kErrRebindCleanupPending, "session is pending cleanup", "会话正在等待清理", "工作階段正在等待清理") \
  X(kErrRecoveryRuntimeRemoved, "session recovery became stale because its runtime was removed", "会话恢复已失效，因为它的运行实例已被移除", "工作階段復原已失效，因為它的執行個體已被移除") \
  X(kErrFlushTelemetryBeforeRecoveryFmt, "flush telemetry before session recovery: %w", "恢复会话前写出运行记录：%w", "復原工作階段前寫出執行記錄：%w") \
  /* Another runtime holds the session's writer lease: the session's path, and the holder's id when its record was readable. */ \
  X(kErrSessionLeaseHeldByFmt, "session lease held by another runtime: %s is held by %s", "另一个运行实例正在占用这个会话：%s（持有者 %s）", "另一個執行個體正在佔用這個工作階段：%s（持有者 %s）") \
  X(kErrSessionLeaseHeldFmt, "session lease held by another runtime: %s", "另一个运行实例正在占用这个会话：%s", "另一個執行個體正在佔用這個工作階段：%s") \
  /* The session's information beside its transcript: its write lock could not be taken, or its damaged bytes could not be kept aside before it is rebuilt. */ \
  X(kErrLockBranchMetaFmt, "lock branch metadata: %w", "锁定会话的信息文件：%w", "鎖定工作階段的資訊檔：%w") \
  X(kErrSetDamagedBranchMetaAsideFmt, "set damaged branch meta aside: %w", "保留损坏的会话信息文件副本：%w", "保留損壞的工作階段資訊檔副本：%w") \
  X(kErrAcquireRecoveryLeaseFmt, "acquire recovery session lease: %w", "获取恢复会话的写入权：%w", "取得復原工作階段的寫入權：%w") \
  X(kErrFlushTelemetryAtRecoveryFmt, "flush telemetry at recovery ownership barrier: %w", "移交恢复会话时写出运行记录：%w", "移交復原工作階段時寫出執行記錄：%w") \
  X(kErrPersistRecoveryTelemetryFmt, "persist telemetry for recovery session: %w", "保存恢复会话的运行记录：%w", "儲存復原工作階段的執行記錄：%w") \
  X(kErrPersistRecoveredTabsFmt, "persist recovered tab layout: %w", "保存恢复后的标签页布局：%w", "儲存復原後的分頁配置：%w") \
  X(kErrSaveOpenTabsFmt, "save open tabs: %w", "保存打开的标签页：%w", "儲存開啟的分頁：%w") \
  X(kErrSaveInitialTabProfileFmt, "save initial tab profile: %w", "保存新标签页的初始设置：%w", "儲存新分頁的初始設定：%w") \
  X(kErrSaveInitialBlankTabProfileFmt, "save initial blank-tab profile: %w", "保存空白标签页的初始设置：%w", "儲存空白分頁的初始設定：%w") \
  X(kErrStopWaitTimedOut, "timed out waiting for cancelled session work to stop", "等待已取消的会话工作停止时超时", "等待已取消的工作階段工作停止時逾時") \
  /* The checkpoint store's refusals of a rewind or its undo, as the page shows them: the English forms are the store's own texts; paths and the causes go in as they came. */ \
  X(kErrCheckpointRecoveryBlockedFmt, "checkpoint recovery blocked: %s", "检查点的恢复受阻：%s", "檢查點的復原受阻：%s") \
  X(kErrRestoreConflictFmt, "restore plan has workspace conflicts: %q is %s", "这次回退与工作区有冲突：%q %s", "這次回退與工作區有衝突：%q %s") \
  X(kRestoreConflictCreated, "created", "是之后新建的", "是之後新建的") \
  X(kRestoreConflictModified, "modified", "已被修改", "已被修改") \
  X(kRestoreConflictDeleted, "deleted", "已被删除", "已被刪除") \
  X(kRestoreConflictUnknownPostState, "unknown-post-state", "之后的状态未知", "之後的狀態未知") \
  X(kErrRestoreChangedAfterPreviewFmt, "restore plan is stale: %q changed after preview", "这次回退的计划已过期：%q 在预览之后已改变", "這次回退的計劃已過期：%q 在預覽之後已變更") \
  X(kErrRestoreRecheckFmt, "restore plan is stale: recheck %q: %s", "这次回退的计划已过期：重新检查 %q：%s", "這次回退的計劃已過期：重新檢查 %q：%s") \
  X(kErrRestorePathsChangedAfterPreviewFmt, "restore plan is stale: restore path identity changed after preview: %s", "这次回退的计划已过期：预览之后回退路径指向的文件已改变：%s", "這次回退的計劃已過期：預覽之後回退路徑指向的檔案已變更：%s") \
  X(kErrRestoreChangedBeforeUndoFmt, "restore plan is stale: %q changed before undo capture", "这次回退的计划已过期：记录撤销内容之前 %q 已改变", "這次回退的計劃已過期：記錄復原內容之前 %q 已變更") \
  X(kErrRestoreCaptureUndoFmt, "restore plan is stale: capture undo state for %q: %s", "这次回退的计划已过期：记录 %q 的撤销内容：%s", "這次回退的計劃已過期：記錄 %q 的復原內容：%s") \
  X(kErrRestorePathsChangedBeforeUndoFmt, "restore plan is stale: restore path identity changed before undo capture: %s", "这次回退的计划已过期：记录撤销内容之前回退路径指向的文件已改变：%s", "這次回退的計劃已過期：記錄復原內容之前回退路徑指向的檔案已變更：%s") \
  X(kErrRestoreChangedBeforeRecoveryFmt, "restore plan is stale: %q changed before durable recovery capture", "这次回退的计划已过期：写入恢复记录之前 %q 已改变", "這次回退的計劃已過期：寫入復原記錄之前 %q 已變更") \
  /* The checkpoint journal's own failures, which only a damaged journal or a disk fault reaches: each frame wraps what went wrong below it (%w keeps the cause), and paths, names, turns and ids go in as they came. */ \
  X(kErrCheckpointPathEscapesFmt, "checkpoint path %q escapes workspace %q", "检查点路径 %q 超出了工作区 %q", "檢查點路徑 %q 超出了工作區 %q") \
  X(kErrCheckpointRestoreNoRoot, "checkpoint restore unavailable: workspace root is empty", "无法回退：没有工作区文件夹", "無法回退：沒有工作區資料夾") \
  X(kErrCheckpointFingerprintNoRoot, "checkpoint fingerprint unavailable: workspace root is empty", "无法读取文件指纹：没有工作区文件夹", "無法讀取檔案指紋：沒有工作區資料夾") \
  X(kErrCheckpointOpenRootFmt, "open checkpoint workspace root %q: %w", "打开工作区文件夹 %q：%w", "開啟工作區資料夾 %q：%w") \
  /* A past session the history search was asked to read, and a transcript the prompt history scans, that are no regular file (a FIFO, a device, a folder). */ \
  X(kErrHistorySessionNotRegularFmt, "session_path %s is not a regular file", "会话文件 %s 不是普通文件", "工作階段檔案 %s 不是一般檔案") \
  /* A session path the page named, refused before anything is read or moved: blank, not a transcript's name, outside the session folder (or its trash), or a link that leads out of it; the path as the page gave it. */ \
  X(kErrEmptySessionPath, "empty session path", "没有指定会话文件", "沒有指定工作階段檔案") \
  X(kErrNotASessionFileFmt, "not a session file: %s", "这不是会话文件：%s", "這不是工作階段檔案：%s") \
  X(kErrSessionPathOutsideSessionDirFmt, "session path outside session dir: %s", "会话文件不在会话文件夹中：%s", "工作階段檔案不在工作階段資料夾中：%s") \
  X(kErrSessionPathEscapesSessionDirFmt, "session path escapes session dir: %s", "会话文件经由链接指向会话文件夹之外：%s", "工作階段檔案經由連結指向工作階段資料夾之外：%s") \
  X(kErrSessionPathOutsideTrashDirFmt, "session path outside trash dir: %s", "会话文件不在回收站中：%s", "工作階段檔案不在垃圾桶中：%s") \
  X(kErrSessionPathEscapesTrashDirFmt, "session path escapes trash dir: %s", "会话文件经由链接指向回收站之外：%s", "工作階段檔案經由連結指向垃圾桶之外：%s") \
  X(kErrInvalidTrashSessionPathFmt, "invalid trash session path: %s", "回收站中的会话文件路径无效：%s", "垃圾桶中的工作階段檔案路徑無效：%s") \
  /* The custom commands a reload could not read, each file's refusal after it; the prompt history's transcript that could not be opened or looked at, with the system's cause. */ \
  X(kErrCommandLoadFmt, "command load: %s", "读取自定义命令：%s", "讀取自訂命令：%s") \
  X(kErrOpenPromptHistoryFmt, "open prompt history %s: %w", "打开输入历史 %s：%w", "開啟輸入歷史 %s：%w") \
  X(kErrStatPromptHistoryFmt, "stat prompt history %s: %w", "查看输入历史 %s：%w", "查看輸入歷史 %s：%w") \
  X(kErrReadPromptHistoryNotRegularFmt, "read prompt history %s: not a regular file", "读取输入历史 %s：这不是普通文件", "讀取輸入歷史 %s：這不是一般檔案") \
  X(kErrCheckpointReadNotRegularFmt, "read %s: not a regular file", "读取 %s：这不是普通文件", "讀取 %s：這不是一般檔案") \
  X(kErrRestorePathsAmbiguousFmt, "ambiguous checkpoint restore paths %q and %q", "回退路径 %q 和 %q 无法区分", "回退路徑 %q 和 %q 無法區分") \
  X(kErrRestoreInspectComponentFmt, "inspect checkpoint restore component %q: %w", "检查回退路径中的 %q：%w", "檢查回退路徑中的 %q：%w") \
  X(kErrRestorePathTraversesSymlinkFmt, "ambiguous checkpoint restore path %q traverses symlink %q", "回退路径 %q 经过符号链接 %q，无法确定它指向哪里", "回退路徑 %q 經過符號連結 %q，無法確定它指向哪裡") \
  X(kErrRestoreInspectPathFmt, "inspect checkpoint restore path %q: %w", "检查回退路径 %q：%w", "檢查回退路徑 %q：%w") \
  X(kErrRestorePathsSameFileFmt, "ambiguous checkpoint restore paths %q and %q refer to the same file", "回退路径 %q 和 %q 指向同一个文件", "回退路徑 %q 和 %q 指向同一個檔案") \
  X(kErrPreviewRestoreFmt, "preview restore %q: %w", "预览 %q 的回退：%w", "預覽 %q 的回退：%w") \
  X(kErrRestoreWriteFmt, "restore write %q: %w", "回退时写入 %q：%w", "回退時寫入 %q：%w") \
  X(kErrRestoreDeleteFmt, "restore delete %q: %w", "回退时删除 %q：%w", "回退時刪除 %q：%w") \
  X(kErrFlushRestoredDirFmt, "flush restored directory %q: %w", "把回退后的文件夹 %q 写入磁盘：%w", "將回退後的資料夾 %q 寫入磁碟：%w") \
  X(kErrCreateRestorePlanIDFmt, "create restore plan id: %w", "为回退计划生成编号：%w", "為回退計劃產生編號：%w") \
  X(kErrRewindRecoveryRegularOnlyFmt, "workspace rewind recovery only supports regular files: %q", "回退的恢复记录只支持普通文件：%q", "回退的復原記錄只支援一般檔案：%q") \
  X(kErrRewindRecoveryNoIdentity, "prepare workspace rewind recovery: workspace identity is unavailable", "准备回退的恢复记录：无法确认工作区文件夹", "準備回退的復原記錄：無法確認工作區資料夾") \
  X(kErrRewindRecoveryIDFmt, "prepare workspace rewind recovery identity: %w", "为回退的恢复记录生成编号：%w", "為回退的復原記錄產生編號：%w") \
  X(kErrRewindRecoveryBytesFmt, "persist workspace rewind recovery bytes for %q: %w", "保存 %q 回退前的副本：%w", "儲存 %q 回退前的副本：%w") \
  X(kErrRewindRecoveryPrepareForFmt, "prepare workspace rewind recovery for %q: %w", "为 %q 准备回退的恢复记录：%w", "為 %q 準備回退的復原記錄：%w") \
  X(kErrRewindRecoveryModeForFmt, "prepare workspace rewind recovery mode for %q: %w", "为回退的恢复记录读取 %q 的权限：%w", "為回退的復原記錄讀取 %q 的權限：%w") \
  X(kErrRewindRecoveryEncodeFmt, "encode workspace rewind recovery: %w", "编码回退的恢复记录：%w", "編碼回退的復原記錄：%w") \
  X(kErrRewindRecoveryIntentFmt, "persist workspace rewind recovery intent: %w", "保存回退的恢复记录：%w", "儲存回退的復原記錄：%w") \
  X(kErrRewindRecoveryIntentUnsureFmt, "workspace rewind recovery intent durability is indeterminate: %w", "无法确定回退的恢复记录是否已写入磁盘：%w", "無法確定回退的復原記錄是否已寫入磁碟：%w") \
  X(kErrRewindRecoveryEncodeCommittedFmt, "encode committed workspace rewind recovery: %w", "编码已完成的回退记录：%w", "編碼已完成的回退記錄：%w") \
  X(kErrRewindCommitMarkerNotCommitted, "commit marker replacement did not commit", "回退的完成标记没有写入", "回退的完成標記沒有寫入") \
  X(kErrRewindCommitUnsureFmt, "workspace rewind commit durability is indeterminate: %w", "无法确定回退的完成标记是否已写入磁盘：%w", "無法確定回退的完成標記是否已寫入磁碟：%w") \
  X(kErrRewindCommitFmt, "commit workspace rewind recovery: %w", "标记回退已完成：%w", "標記回退已完成：%w") \
  X(kErrRewindRecoveryRemoveBytesFmt, "remove workspace rewind recovery bytes for %q: %w", "删除 %q 回退前的副本：%w", "刪除 %q 回退前的副本：%w") \
  X(kErrRewindRecoveryRemoveIntentFmt, "remove workspace rewind recovery intent: %w", "删除回退的恢复记录：%w", "刪除回退的復原記錄：%w") \
  X(kErrDurableRemovalNotCommitted, "durable removal did not commit", "删除没有写入磁盘", "刪除沒有寫入磁碟") \
  X(kErrRewindRecoveryDecodeFmt, "decode workspace rewind recovery: %w", "解码回退的恢复记录：%w", "解碼回退的復原記錄：%w") \
  X(kErrRewindRecoveryIdentityInvalid, "workspace rewind recovery identity is invalid", "回退的恢复记录编号无效", "回退的復原記錄編號無效") \
  X(kErrRewindRecoveryStateUnsupportedFmt, "unsupported workspace rewind recovery state %q", "不支持的回退恢复记录状态 %q", "不支援的回退復原記錄狀態 %q") \
  X(kErrRewindRecoveryRootChanged, "workspace rewind recovery root or plan identity changed", "回退的恢复记录所属的工作区或回退计划已改变", "回退的復原記錄所屬的工作區或回退計劃已變更") \
  X(kErrRewindRecoveryPathInvalidFmt, "workspace rewind recovery path %q is invalid", "回退的恢复记录中的路径 %q 无效", "回退的復原記錄中的路徑 %q 無效") \
  X(kErrRewindRecoveryRepeatsPathFmt, "workspace rewind recovery repeats path %q", "回退的恢复记录重复列出了路径 %q", "回退的復原記錄重複列出了路徑 %q") \
  X(kErrRewindRecoveryFingerprintInvalidFmt, "workspace rewind recovery fingerprint for %q is invalid", "回退的恢复记录中 %q 的指纹无效", "回退的復原記錄中 %q 的指紋無效") \
  X(kErrRewindRecoveryModeInvalidFmt, "workspace rewind recovery mode for %q is invalid", "回退的恢复记录中 %q 的权限无效", "回退的復原記錄中 %q 的權限無效") \
  X(kErrRewindRecoveryPathsMovedFmt, "workspace rewind recovery paths changed identity: %w", "回退的恢复记录中的路径已指向别的文件：%w", "回退的復原記錄中的路徑已指向別的檔案：%w") \
  X(kErrRewindRecoveryScanFmt, "scan workspace rewind recovery: %w", "查找回退的恢复记录：%w", "尋找回退的復原記錄：%w") \
  X(kErrRewindRecoveryReadFmt, "read workspace rewind recovery %q: %w", "读取回退的恢复记录 %q：%w", "讀取回退的復原記錄 %q：%w") \
  X(kErrRewindRecoveryRemoveOrphanFmt, "remove orphan workspace rewind recovery %q: %w", "删除不属于任何回退的副本 %q：%w", "刪除不屬於任何回退的副本 %q：%w") \
  X(kErrInterruptedRewindInspectFmt, "inspect interrupted workspace rewind path %q: %w", "检查中断的回退涉及的 %q：%w", "檢查中斷的回退涉及的 %q：%w") \
  X(kErrInterruptedRewindChangedFmt, "interrupted workspace rewind path %q changed externally; refusing automatic recovery", "中断的回退涉及的 %q 已被其他程序修改，不会自动恢复", "中斷的回退涉及的 %q 已被其他程式修改，不會自動復原") \
  X(kErrRewindRecoveryReadBytesFmt, "read workspace rewind recovery bytes for %q: %w", "读取 %q 回退前的副本：%w", "讀取 %q 回退前的副本：%w") \
  X(kErrRewindRecoveryBytesDamagedFmt, "workspace rewind recovery bytes for %q failed integrity validation", "%q 回退前的副本未通过完整性校验", "%q 回退前的副本未通過完整性驗證") \
  X(kErrFileReplacementNotCommitted, "file replacement did not commit", "文件替换没有写入", "檔案取代沒有寫入") \
  X(kErrInterruptedRewindRestoreFmt, "restore interrupted workspace rewind path %q: %w", "把中断的回退涉及的 %q 改回原样：%w", "將中斷的回退涉及的 %q 改回原樣：%w") \
  X(kErrInterruptedRewindInspectDeleteFmt, "inspect interrupted workspace rewind delete %q: %w", "检查中断的回退所建的 %q：%w", "檢查中斷的回退所建的 %q：%w") \
  X(kErrFileRemovalNotCommitted, "file removal did not commit", "文件删除没有写入", "檔案刪除沒有寫入") \
  X(kErrInterruptedRewindAbsenceFmt, "restore interrupted workspace rewind absence for %q: %w", "删除中断的回退所建的 %q：%w", "刪除中斷的回退所建的 %q：%w") \
  X(kErrInterruptedRewindFmt, "restore interrupted workspace rewind: %w", "把中断的回退涉及的文件改回原样：%w", "將中斷的回退涉及的檔案改回原樣：%w") \
  X(kErrRewindRollBackCommitFmt, "commit workspace rewind roll-back: %w", "标记中断的回退已撤回：%w", "標記中斷的回退已撤回：%w") \
  X(kErrRecoverInterruptedRewindFmt, "recover interrupted workspace rewind: %w", "恢复中断的回退：%w", "復原中斷的回退：%w") \
  X(kErrRecoverCheckpointStateFmt, "recover checkpoint state: %w", "恢复检查点的状态：%w", "復原檢查點的狀態：%w") \
  X(kErrScavengeTombstonesFmt, "scavenge checkpoint delete tombstones: %w", "清理检查点删除时留下的标记：%w", "清理檢查點刪除時留下的標記：%w") \
  X(kErrReadCheckpointDirFmt, "read checkpoint directory: %w", "读取检查点文件夹：%w", "讀取檢查點資料夾：%w") \
  X(kErrAppendTurnFmt, "append turn %d: %w", "追加第 %d 轮的检查点：%w", "附加第 %d 輪的檢查點：%w") \
  X(kErrMarshalTurnFmt, "marshal turn %d: %w", "编码第 %d 轮的检查点：%w", "編碼第 %d 輪的檢查點：%w") \
  X(kErrStrictWriteTurnFmt, "strict write turn %d: %w", "写入第 %d 轮的检查点：%w", "寫入第 %d 輪的檢查點：%w") \
  X(kErrMarshalJournalMetaFmt, "marshal checkpoint journal metadata: %w", "编码检查点日志的元数据：%w", "編碼檢查點日誌的中繼資料：%w") \
  X(kErrWriteJournalMetaFmt, "strict write checkpoint journal metadata: %w", "写入检查点日志的元数据：%w", "寫入檢查點日誌的中繼資料：%w") \
  X(kErrMutationBlockedByTruncateFmt, "checkpoint mutation blocked: truncate transaction %s is pending", "检查点暂时不能修改：截断操作 %s 尚未完成", "檢查點暫時不能修改：截斷作業 %s 尚未完成") \
  X(kErrAppendFileChangedFmt, "append %q: the file changed since it was written", "追加到 %q：文件在写入之后已改变", "附加到 %q：檔案在寫入之後已變更") \
  X(kErrAppendOffsetPastEndFmt, "append %q: offset %d past the end", "追加到 %q：位置 %d 超出了文件末尾", "附加到 %q：位置 %d 超出了檔案結尾") \
  X(kErrAppendFileShorterFmt, "append %q: the file is shorter than what was written", "追加到 %q：文件比写入的内容短", "附加到 %q：檔案比寫入的內容短") \
  X(kErrSyncStagedCopyGoneFmt, "sync %q: the staged copy is gone", "把 %q 写入磁盘：暂存的副本已不存在", "將 %q 寫入磁碟：暫存的副本已不存在") \
  X(kErrSyncAlreadyCommittedFmt, "sync %q: already committed", "把 %q 写入磁盘：已经提交过", "將 %q 寫入磁碟：已經提交過") \
  X(kErrHoldJournalFileHeldFmt, "hold %s: journal file is held by a live transaction", "占用 %s：这个检查点文件正被进行中的操作占用", "佔用 %s：這個檢查點檔案正被進行中的作業佔用") \
  X(kErrBeginFileNotRegularFmt, "checkpoint Begin durability file %q is not regular", "检查点文件 %q 不是普通文件", "檢查點檔案 %q 不是一般檔案") \
  X(kErrBeginCaptureFmt, "capture checkpoint transition durability state: %w", "开始新的检查点前备份检查点文件：%w", "開始新的檢查點前備份檢查點檔案：%w") \
  X(kErrBeginRemoveFileFmt, "remove rolled-back checkpoint file %q: %w", "删除已撤回的检查点文件 %q：%w", "刪除已撤回的檢查點檔案 %q：%w") \
  X(kErrBeginRemoveFileNotCommittedFmt, "remove rolled-back checkpoint file %q did not commit", "删除已撤回的检查点文件 %q 没有写入", "刪除已撤回的檢查點檔案 %q 沒有寫入") \
  X(kErrBeginRestoreFileFmt, "restore checkpoint file %q: %w", "恢复检查点文件 %q：%w", "還原檢查點檔案 %q：%w") \
  X(kErrBeginSyncDirFmt, "sync rolled-back checkpoint directory: %w", "把撤回后的检查点文件夹写入磁盘：%w", "將撤回後的檢查點資料夾寫入磁碟：%w") \
  X(kErrTransitionRollbackFmt, "checkpoint transition rollback failed: %w", "检查点切换失败后未能撤回：%w", "檢查點切換失敗後未能撤回：%w") \
  X(kErrCreateAssociationIDFmt, "create checkpoint association id: %w", "为检查点生成关联编号：%w", "為檢查點產生關聯編號：%w") \
  X(kErrFinalizeTurnFmt, "finalize checkpoint turn %d: %w", "完成第 %d 轮的检查点：%w", "完成第 %d 輪的檢查點：%w") \
  X(kErrRetainFinalizedFmt, "retain finalized checkpoints: %w", "整理已完成的检查点：%w", "整理已完成的檢查點：%w") \
  X(kErrRemoveRetainedFmt, "remove retained checkpoint %s: %w", "删除超出保留数量的检查点 %s：%w", "刪除超出保留數量的檢查點 %s：%w") \
  X(kErrPersistTurnFmt, "persist checkpoint turn %d: %w", "保存第 %d 轮的检查点：%w", "儲存第 %d 輪的檢查點：%w") \
  X(kErrOpenWriterCheckpointFmt, "open direct-writer checkpoint: %w", "为直接写入的改动开始检查点：%w", "為直接寫入的變更開始檢查點：%w") \
  X(kErrReceiptTurnNoCheckpoint, "current receipt turn: no active checkpoint", "读取改动所属的回合：没有进行中的检查点", "讀取變更所屬的回合：沒有進行中的檢查點") \
  X(kErrTurnRecordBlobRangeFmt, "turn record: blob of snapshot %d out of range", "检查点记录：第 %d 个快照的内容超出范围", "檢查點記錄：第 %d 個快照的內容超出範圍") \
  X(kErrTurnRecordBlobAndContentFmt, "turn record: snapshot %q has content and a blob", "检查点记录：%q 的快照同时有内容和外部内容", "檢查點記錄：%q 的快照同時有內容和外部內容") \
  X(kErrTurnRecordReceiptMissing, "turn record: receipt missing", "检查点记录：缺少改动记录", "檢查點記錄：缺少變更記錄") \
  X(kErrTurnRecordReceiptRangeFmt, "turn record: receipt index %d out of range", "检查点记录：改动记录序号 %d 超出范围", "檢查點記錄：變更記錄序號 %d 超出範圍") \
  X(kErrTurnRecordFmt, "turn record: %w", "检查点记录：%w", "檢查點記錄：%w") \
  X(kErrTurnRecordNotObject, "turn record: not an object", "检查点记录：不是对象", "檢查點記錄：不是物件") \
  X(kErrTurnRecordBlobsWithoutLength, "turn record: blobs listed without their length", "检查点记录：列出了外部内容却没有它们的长度", "檢查點記錄：列出了外部內容卻沒有它們的長度") \
  X(kErrPlanModeOutOfRangeFmt, "mode of %q out of range", "%q 的权限超出范围", "%q 的權限超出範圍") \
  /* The conversation side of a rewind as the checkpoint journal records it: the truncate of the later turns and its intent. */ \
  X(kErrTruncateNeitherSide, "transcript matches neither side of checkpoint truncate intent", "对话记录既不是截断前的样子，也不是截断后的样子", "對話記錄既不是截斷前的樣子，也不是截斷後的樣子") \
  X(kErrTruncateNegativeTurnFmt, "prepare checkpoint truncate: negative turn %d", "准备截断检查点：回合 %d 是负数", "準備截斷檢查點：回合 %d 是負數") \
  X(kErrTruncateInvalidIdentity, "prepare checkpoint truncate: invalid transcript identity", "准备截断检查点：对话记录的标识无效", "準備截斷檢查點：對話記錄的識別無效") \
  X(kErrTruncatePrepareFmt, "prepare checkpoint truncate: %w", "准备截断检查点：%w", "準備截斷檢查點：%w") \
  X(kErrTruncatePersistIntentFmt, "persist checkpoint truncate intent (namespace committed=%v): %w", "保存检查点的截断记录（文件名已写入=%v）：%w", "儲存檢查點的截斷記錄（檔名已寫入=%v）：%w") \
  X(kErrTruncateMarkInvalid, "mark checkpoint truncate transcript: invalid preparation", "标记截断后的对话记录：截断的准备无效", "標記截斷後的對話記錄：截斷的準備無效") \
  X(kErrTruncateReadIntentForCommitFmt, "read checkpoint truncate intent for commit: %w", "为完成截断读取截断记录：%w", "為完成截斷讀取截斷記錄：%w") \
  X(kErrTruncateIntentChangedBeforeCommit, "checkpoint truncate intent changed before transcript commit", "对话记录写入之前截断记录已改变", "對話記錄寫入之前截斷記錄已變更") \
  X(kErrTruncatePersistCommittedFmt, "persist committed checkpoint truncate intent (namespace committed=%v): %w", "保存已完成的截断记录（文件名已写入=%v）：%w", "儲存已完成的截斷記錄（檔名已寫入=%v）：%w") \
  X(kErrTruncateAbortInvalid, "abort checkpoint truncate: invalid preparation", "撤回检查点截断：截断的准备无效", "撤回檢查點截斷：截斷的準備無效") \
  X(kErrTruncateReadIntentForAbortFmt, "read checkpoint truncate intent for abort: %w", "为撤回截断读取截断记录：%w", "為撤回截斷讀取截斷記錄：%w") \
  X(kErrTruncateIntentChangedBeforeAbort, "checkpoint truncate intent changed before abort", "撤回之前截断记录已改变", "撤回之前截斷記錄已變更") \
  X(kErrTruncateAbortNeedsTranscript, "abort committed checkpoint truncate requires transcript authority", "撤回已完成的检查点截断需要对话记录文件", "撤回已完成的檢查點截斷需要對話記錄檔案") \
  X(kErrTruncateReadCompensatedFmt, "read compensated transcript authority: %w", "读取已复原的对话记录：%w", "讀取已復原的對話記錄：%w") \
  X(kErrTruncateNotCompensated, "committed checkpoint truncate intent is not exactly compensated", "已完成的检查点截断没有被完整复原", "已完成的檢查點截斷沒有被完整復原") \
  X(kErrTruncateScanCompensatedFmt, "scan compensated checkpoint truncate: %w", "检查已复原的检查点截断：%w", "檢查已復原的檢查點截斷：%w") \
  X(kErrTruncateHasStagedEvidence, "committed checkpoint truncate intent has staged mutation evidence", "已完成的检查点截断还留有暂存的检查点文件", "已完成的檢查點截斷還留有暫存的檢查點檔案") \
  X(kErrTruncateRemoveAbortedFmt, "durably remove aborted checkpoint truncate intent: %w", "删除已撤回的截断记录：%w", "刪除已撤回的截斷記錄：%w") \
  X(kErrTruncateRemoveAbortedGone, "durably remove aborted checkpoint truncate intent: intent disappeared", "删除已撤回的截断记录：记录已不存在", "刪除已撤回的截斷記錄：記錄已不存在") \
  X(kErrTruncatePreparationInvalid, "invalid checkpoint truncate preparation", "检查点截断的准备无效", "檢查點截斷的準備無效") \
  X(kErrTruncateRecoveryNeedsTranscript, "checkpoint truncate recovery requires transcript authority", "恢复检查点截断需要对话记录文件", "復原檢查點截斷需要對話記錄檔案") \
  X(kErrTruncateReadIntentFmt, "read checkpoint truncate intent: %w", "读取检查点的截断记录：%w", "讀取檢查點的截斷記錄：%w") \
  X(kErrTruncateIntentChangedAfterPrepare, "checkpoint truncate intent changed after preparation", "准备之后截断记录已改变", "準備之後截斷記錄已變更") \
  X(kErrTruncateReadTranscriptFmt, "read transcript authority: %w", "读取对话记录：%w", "讀取對話記錄：%w") \
  X(kErrTruncateResolvedAsFmt, "checkpoint truncate intent resolved as %s", "检查点截断的结果是 %s", "檢查點截斷的結果是 %s") \
  X(kErrTruncateScanIntentFmt, "scan checkpoint truncate intent: %w", "查找检查点的截断记录：%w", "尋找檢查點的截斷記錄：%w") \
  X(kErrTruncateRemoveCommittedFmt, "remove committed checkpoint %s: %w", "删除已截断的检查点 %s：%w", "刪除已截斷的檢查點 %s：%w") \
  X(kErrTruncateRemoveCommittedGoneFmt, "remove committed checkpoint %s: file disappeared", "删除已截断的检查点 %s：文件已不存在", "刪除已截斷的檢查點 %s：檔案已不存在") \
  X(kErrTruncateRemoveStageFmt, "remove truncate stage %s: %w", "删除截断时暂存的 %s：%w", "刪除截斷時暫存的 %s：%w") \
  X(kErrTruncateRemoveStageGoneFmt, "remove truncate stage %s: file disappeared", "删除截断时暂存的 %s：文件已不存在", "刪除截斷時暫存的 %s：檔案已不存在") \
  X(kErrTruncateRestoreStageFmt, "restore truncate stage %s: %w", "放回截断时暂存的 %s：%w", "放回截斷時暫存的 %s：%w") \
  X(kErrTruncateRemoveMarkerFmt, "remove truncate marker: %w", "删除截断的完成标记：%w", "刪除截斷的完成標記：%w") \
  X(kErrTruncateRemoveIntentFmt, "remove checkpoint truncate intent: %w", "删除检查点的截断记录：%w", "刪除檢查點的截斷記錄：%w") \
  X(kErrTruncateRemoveIntentGone, "remove checkpoint truncate intent: intent disappeared", "删除检查点的截断记录：记录已不存在", "刪除檢查點的截斷記錄：記錄已不存在") \
  X(kErrTruncateSyncRecoveryFmt, "sync checkpoint truncate recovery state: %w", "把检查点截断的恢复状态写入磁盘：%w", "將檢查點截斷的復原狀態寫入磁碟：%w") \
  X(kErrFileDisappeared, "file disappeared", "文件已不存在", "檔案已不存在") \
  X(kErrTruncateRemoveDuplicateStageFmt, "remove duplicate truncate stage %s: %w", "删除截断时暂存的重复文件 %s：%w", "刪除截斷時暫存的重複檔案 %s：%w") \
  X(kErrTruncateRecoverStageFmt, "recover truncate stage %s: %w", "放回截断时暂存的 %s：%w", "放回截斷時暫存的 %s：%w") \
  X(kErrTruncateAmbiguousFmt, "ambiguous checkpoint truncate recovery: found %d intents, want exactly 1", "无法确定要恢复哪次检查点截断：找到 %d 条截断记录，应当只有 1 条", "無法確定要復原哪次檢查點截斷：找到 %d 筆截斷記錄，應當只有 1 筆") \
  X(kErrTruncateIntentsNeedTranscript, "checkpoint truncate intents require transcript authority", "恢复检查点的截断记录需要对话记录文件", "復原檢查點的截斷記錄需要對話記錄檔案") \
  X(kErrTruncateReadIntentIDFmt, "read truncate intent %s: %w", "读取截断记录 %s：%w", "讀取截斷記錄 %s：%w") \
  X(kErrTruncateValidateIntentFmt, "validate truncate intent %s: %w", "检查截断记录 %s：%w", "檢查截斷記錄 %s：%w") \
  X(kErrTruncateValidateTranscriptFmt, "validate transcript for truncate intent %s: %w", "按截断记录 %s 检查对话记录：%w", "依截斷記錄 %s 檢查對話記錄：%w") \
  X(kErrTruncateResolveIntentFmt, "resolve truncate intent %s: %w", "完成截断记录 %s 的决定：%w", "完成截斷記錄 %s 的決定：%w") \
  X(kErrTruncateRestoreStagedFmt, "restore staged checkpoint %s: %w", "放回暂存的检查点 %s：%w", "放回暫存的檢查點 %s：%w") \
  X(kErrTruncateRecoverBeforeRetryFmt, "recover checkpoint truncate before retry: %w", "重试前恢复上次的检查点截断：%w", "重試前復原上次的檢查點截斷：%w") \
  X(kErrTruncateScanDirFmt, "scan checkpoint directory before truncate: %w", "截断前读取检查点文件夹：%w", "截斷前讀取檢查點資料夾：%w") \
  X(kErrTruncateCreateIDFmt, "create checkpoint truncate transaction: %w", "为检查点截断生成编号：%w", "為檢查點截斷產生編號：%w") \
  X(kErrTruncateStageFmt, "stage checkpoint %s for truncate: %w", "为截断暂存检查点 %s：%w", "為截斷暫存檢查點 %s：%w") \
  X(kErrTruncateRecordMarksFmt, "record checkpoint marks for truncate: %w", "为截断记录检查点的位置：%w", "為截斷記錄檢查點的位置：%w") \
  X(kErrTruncateCommitFmt, "commit checkpoint truncate transaction: %w", "完成检查点截断：%w", "完成檢查點截斷：%w") \
  X(kErrTruncateMarkerNotRemoved, "non-durable truncate marker could not be durably removed", "未写入磁盘的截断完成标记无法删除", "未寫入磁碟的截斷完成標記無法刪除") \
  X(kErrTruncateIntentDecodeFmt, "decode truncate intent: %w", "解码截断记录：%w", "解碼截斷記錄：%w") \
  X(kErrTruncateIntentVersionFmt, "unsupported truncate intent version %d", "不支持的截断记录版本 %d", "不支援的截斷記錄版本 %d") \
  X(kErrTruncateIntentDecisionFmt, "unsupported truncate intent decision %q", "不支持的截断记录决定 %q", "不支援的截斷記錄決定 %q") \
  X(kErrTruncateIntentIdentityInvalid, "truncate intent identity is invalid", "截断记录的编号无效", "截斷記錄的編號無效") \
  /* The write receipts of a turn's file changes: the snapshot taken before a tool writes, and the receipt recorded after. */ \
  X(kErrSnapshotNoCheckpointFmt, "snapshot writer %q: no active checkpoint", "记录 %q 改动前的内容：没有进行中的检查点", "記錄 %q 變更前的內容：沒有進行中的檢查點") \
  X(kErrSnapshotNoCorrelationFmt, "snapshot writer %q: missing writer correlation", "记录 %q 改动前的内容：缺少改动的关联编号", "記錄 %q 變更前的內容：缺少變更的關聯編號") \
  X(kErrSnapshotDuplicateCorrelationFmt, "snapshot writer %q: duplicate writer correlation %q", "记录 %q 改动前的内容：改动的关联编号 %q 重复", "記錄 %q 變更前的內容：變更的關聯編號 %q 重複") \
  X(kErrSnapshotObservationFmt, "snapshot writer %q: pre-edit observation unavailable: %w", "记录 %q 改动前的内容：无法读取改动前的文件：%w", "記錄 %q 變更前的內容：無法讀取變更前的檔案：%w") \
  X(kErrSnapshotCreateTargetExistsFmt, "snapshot writer %q: preview before-state mismatch: create target now exists", "记录 %q 改动前的内容：与预览时不同：要新建的文件现在已存在", "記錄 %q 變更前的內容：與預覽時不同：要新建的檔案現在已存在") \
  X(kErrSnapshotTargetMissingFmt, "snapshot writer %q: preview before-state mismatch: existing target is now missing", "记录 %q 改动前的内容：与预览时不同：原有的文件现在已不存在", "記錄 %q 變更前的內容：與預覽時不同：原有的檔案現在已不存在") \
  X(kErrSnapshotBinaryMismatchFmt, "snapshot writer %q: preview binary before-state mismatch", "记录 %q 改动前的内容：与预览时的二进制内容不同", "記錄 %q 變更前的內容：與預覽時的二進位內容不同") \
  X(kErrSnapshotMismatchFmt, "snapshot writer %q: preview before-state mismatch", "记录 %q 改动前的内容：与预览时不同", "記錄 %q 變更前的內容：與預覽時不同") \
  X(kErrSnapshotFmt, "snapshot writer %q: %w", "记录 %q 改动前的内容：%w", "記錄 %q 變更前的內容：%w") \
  X(kErrDuplicateCorrelationFmt, "duplicate writer correlation %q", "改动的关联编号 %q 重复", "變更的關聯編號 %q 重複") \
  X(kErrReceiptNoCheckpoint, "record write receipt: no active checkpoint", "记录改动：没有进行中的检查点", "記錄變更：沒有進行中的檢查點") \
  X(kErrReceiptNoCorrelationFmt, "record write receipt for %q: missing writer correlation", "记录 %q 的改动：缺少改动的关联编号", "記錄 %q 的變更：缺少變更的關聯編號") \
  X(kErrReceiptNoSnapshotFmt, "record write receipt for %q: missing matching pre-edit snapshot", "记录 %q 的改动：缺少对应的改动前内容", "記錄 %q 的變更：缺少對應的變更前內容") \
  X(kErrReceiptPreFingerprintFmt, "record write receipt for %q: pre-edit fingerprint unavailable: %w", "记录 %q 的改动：无法读取改动前的指纹：%w", "記錄 %q 的變更：無法讀取變更前的指紋：%w") \
  X(kErrReceiptOnePathFmt, "record write receipt for %s: one-path preview cannot represent source and destination", "记录 %s 的改动：只有一个路径的预览无法同时表示来源和目标", "記錄 %s 的變更：只有一個路徑的預覽無法同時表示來源和目標") \
  X(kErrReceiptPostFingerprintFmt, "record write receipt for %q: post-edit fingerprint unavailable: %w", "记录 %q 的改动：无法读取改动后的指纹：%w", "記錄 %q 的變更：無法讀取變更後的指紋：%w") \
  X(kErrReceiptPersistFmt, "persist write receipt for turn %d: %w", "保存第 %d 轮的改动记录：%w", "儲存第 %d 輪的變更記錄：%w") \
  X(kErrAuthorizedNoID, "record user-authorized receipt: missing receipt id", "记录经你同意的改动：缺少改动记录的编号", "記錄經你同意的變更：缺少變更記錄的編號") \
  X(kErrAuthorizedOriginFmt, "record user-authorized receipt %q: invalid origin %q", "记录经你同意的改动 %q：来源 %q 无效", "記錄經你同意的變更 %q：來源 %q 無效") \
  X(kErrAuthorizedNoToolFmt, "record user-authorized receipt %q: missing tool or path", "记录经你同意的改动 %q：缺少工具或路径", "記錄經你同意的變更 %q：缺少工具或路徑") \
  X(kErrAuthorizedNoCheckpoint, "record user-authorized receipt: no active checkpoint", "记录经你同意的改动：没有进行中的检查点", "記錄經你同意的變更：沒有進行中的檢查點") \
  X(kErrAuthorizedConflictFmt, "record user-authorized receipt %q: conflicting durable receipt", "记录经你同意的改动 %q：与已保存的改动记录冲突", "記錄經你同意的變更 %q：與已儲存的變更記錄衝突") \
  X(kErrAuthorizedTurnFmt, "record user-authorized receipt %q: turn %d is not active turn %d", "记录经你同意的改动 %q：第 %d 轮不是进行中的第 %d 轮", "記錄經你同意的變更 %q：第 %d 輪不是進行中的第 %d 輪") \
  X(kErrAuthorizedPersistFmt, "persist user-authorized receipt %q: %w", "保存经你同意的改动 %q：%w", "儲存經你同意的變更 %q：%w") \
  X(kErrLookupReceiptNoID, "lookup receipt: missing receipt id", "查找改动记录：缺少改动记录的编号", "查找變更記錄：缺少變更記錄的編號") \
  X(kErrLookupReceiptConflictFmt, "lookup receipt %q: conflicting durable receipts", "查找改动记录 %q：已保存的改动记录互相冲突", "查找變更記錄 %q：已儲存的變更記錄互相衝突") \
  X(kErrWriterStoreChangedBeforeSnapshot, "checkpoint store changed before writer snapshot", "记录改动前的内容之前检查点存储已更换", "記錄變更前的內容之前檢查點存放區已更換") \
  X(kErrWriterSnapshotNoCorrelation, "checkpoint writer snapshot is missing correlation", "记录改动前的内容：缺少改动的关联编号", "記錄變更前的內容：缺少變更的關聯編號") \
  X(kErrWriterStoreChangedWhileOpening, "checkpoint store changed while opening direct-writer checkpoint", "为直接写入的改动开始检查点时检查点存储已更换", "為直接寫入的變更開始檢查點時檢查點存放區已更換") \
  X(kErrWriterCorrelationRoutedFmt, "checkpoint writer correlation %q is already routed", "改动的关联编号 %q 已在使用", "變更的關聯編號 %q 已在使用") \
  X(kErrWriterRouteCapacityFmt, "checkpoint writer route capacity %d reached", "同时等待记录的改动已达到上限 %d 个", "同時等待記錄的變更已達到上限 %d 個") \
  X(kErrReceiptRecordNoCorrelation, "record write receipt: missing writer correlation", "记录改动：缺少改动的关联编号", "記錄變更：缺少變更的關聯編號") \
  X(kErrReceiptNoStoreRouteFmt, "record write receipt: no store route for correlation %q", "记录改动：找不到关联编号 %q 所属的检查点存储", "記錄變更：找不到關聯編號 %q 所屬的檢查點存放區") \
  X(kErrRewindDidNotComplete, "rewind did not complete", "回退没有完成", "回退沒有完成") \
  /* A page call whose arguments are not of the shape its method takes, and the library's values outside the ones it knows: the page never calls so, but a call that does is told why; names and values go in as they came. */ \
  X(kErrArgRequestTextFmt, "argument 2: %s must be a text", "参数 2：%s 必须是文本", "引數 2：%s 必須是文字") \
  X(kErrArgAnswersFmt, "argument %d must be a list of answers", "参数 %d 必须是回答的列表", "引數 %d 必須是回答的清單") \
  X(kErrArgEvidenceRecord, "argument 3 must be an evidence record", "参数 3 必须是证据记录", "引數 3 必須是證據記錄") \
  X(kErrEvidenceNotObject, "evidence must be an object", "证据必须是对象", "證據必須是物件") \
  /* The page bridge's own refusals of a call it cannot take, and what each record a method takes is called in them. */ \
  X(kErrArgTextFmt, "argument %d must be a text", "参数 %d 必须是文本", "引數 %d 必須是文字") \
  X(kErrArgFlagFmt, "argument %d must be true or false", "参数 %d 必须是 true 或 false", "引數 %d 必須是 true 或 false") \
  X(kErrArgWholeFmt, "argument %d must be a whole number", "参数 %d 必须是整数", "引數 %d 必須是整數") \
  X(kErrArgNumberFmt, "argument %d must be a number", "参数 %d 必须是数字", "引數 %d 必須是數字") \
  X(kErrArgTextsFmt, "argument %d must be a list of texts", "参数 %d 必须是文本的列表", "引數 %d 必須是文字的清單") \
  X(kErrArgRecordFmt, "argument %d must be %s", "参数 %d 必须是%s", "引數 %d 必須是%s") \
  X(kErrCallNotObject, "call message must be a JSON object", "调用消息必须是 JSON 对象", "呼叫訊息必須是 JSON 物件") \
  X(kErrCallArgsNotArray, "call arguments must be a JSON array", "调用的参数必须是 JSON 数组", "呼叫的引數必須是 JSON 陣列") \
  X(kErrUnknownMethodFmt, "unknown method: %s", "未知的方法：%s", "未知的方法：%s") \
  X(kErrCallNoThread, \
    "this was not done: the system would not start another thread for Kestrune (it has as many processes as it may have, or too little memory); nothing was changed, close some programs and try again", \
    "未执行：系统不允许 Kestrune 再启动一个线程（它的进程数已达上限，或内存不足）；没有更改任何内容，请关闭一些程序后重试", \
    "未執行：系統不允許 Kestrune 再啟動一個執行緒（它的行程數已達上限，或記憶體不足）；沒有變更任何內容，請關閉一些程式後重試") \
  X(kPageRecordSettingsScope, "a settings scope", "设置范围", "設定範圍") \
  X(kPageRecordTrackedSubmission, "a tracked submission", "跟踪的提交", "追蹤的提交") \
  X(kPageRecordSettingsSnapshotRequest, "a settings snapshot request", "设置快照的请求", "設定快照的請求") \
  X(kPageRecordProtectedItemRequest, "a protected item request", "受保护条目的请求", "受保護項目的請求") \
  X(kPageRecordProtectedCapabilityRequest, "a protected capability request", "受保护能力的请求", "受保護功能的請求") \
  X(kPageRecordMCPServer, "an MCP server", "MCP 服务器", "MCP 伺服器") \
  X(kPageRecordAIOrganizationRequest, "an AI organization request", "AI 整理的请求", "AI 整理的請求") \
  X(kPageRecordSkillSuggestion, "a skill suggestion", "一条 skill 建议", "一條 skill 建議") \
  X(kPageRecordProvider, "a provider", "模型服务商", "模型服務商") \
  X(kPageRecordProtectedArchiveRequest, "a protected archive request", "受保护归档的请求", "受保護封存的請求") \
  X(kPageRecordMemorySuggestion, "a memory suggestion", "记忆建议", "記憶建議") \
  X(kPageRecordKnowledgeSearchRequest, "a knowledge search request", "知识搜索的请求", "知識搜尋的請求") \
  X(kPageRecordKnowledgeImportRequest, "a knowledge import request", "知识导入的请求", "知識匯入的請求") \
  X(kPageRecordKnowledgeCaptureRequest, "a knowledge capture request", "知识收录的请求", "知識收錄的請求") \
  X(kPageRecordGraphRequest, "a graph request", "图谱的请求", "圖譜的請求") \
  X(kPageRecordAppearanceRequest, "an appearance request", "外观的请求", "外觀的請求") \
  X(kPageRecordAliasRule, "an alias rule", "别名规则", "別名規則") \
  X(kPageRecordAIWikiSynthesisRequest, "an AI wiki synthesis request", "AI 综合 Wiki 的请求", "AI 綜合 Wiki 的請求") \
  X(kPageRecordWikiPageUpdate, "a wiki page update", "Wiki 页面的更新", "Wiki 頁面的更新") \
  X(kPageRecordWebKnowledgeImportRequest, "a web knowledge import request", "网页知识导入的请求", "網頁知識匯入的請求") \
  X(kPageRecordSettingsChange, "a settings change", "设置的更改", "設定的變更") \
  X(kPageRecordSensitiveSubmissionAuthorizationRequest, "a sensitive submission authorization request", "敏感提交的授权请求", "敏感提交的授權請求") \
  X(kPageRecordProtectedSearchRequest, "a protected search request", "受保护搜索的请求", "受保護搜尋的請求") \
  X(kPageRecordProtectedSaveRequest, "a protected save request", "受保护保存的请求", "受保護儲存的請求") \
  X(kPageRecordProtectedHandleRequest, "a protected handle request", "受保护句柄的请求", "受保護控制代碼的請求") \
  X(kPageRecordProtectedActionRequest, "a protected action request", "受保护操作的请求", "受保護操作的請求") \
  X(kPageRecordPreparedSubmissionRequest, "a prepared submission request", "准备好的提交的请求", "準備好的提交的請求") \
  X(kPageRecordKnowledgeSetRequest, "a knowledge set request", "知识更改的请求", "知識變更的請求") \
  X(kPageRecordKnowledgeDispatchRequest, "a knowledge dispatch request", "知识分派的请求", "知識分派的請求") \
  X(kPageRecordKnowledgeContextRequest, "a knowledge context request", "知识上下文的请求", "知識脈絡的請求") \
  X(kPageRecordConflictResolution, "a conflict resolution", "冲突的解决", "衝突的解決") \
  X(kPageRecordConfirmationRequest, "a confirmation request", "确认的请求", "確認的請求") \
  X(kPageRecordClaimConflictVerdict, "a claim conflict verdict", "论断冲突的裁定", "論斷衝突的裁定") \
  X(kPageRecordCitedObjectsRequest, "a cited objects request", "引用对象的请求", "引用物件的請求") \
  X(kPageRecordBotSettingsSave, "a bot settings save", "机器人设置的保存", "機器人設定的儲存") \
  X(kPageRecordVoiceInputRequest, "a voice input request", "语音输入的请求", "語音輸入的請求") \
  X(kPageRecordFeishuWebhookConnection, "a Feishu webhook connection", "飞书 Webhook 连接", "飛書 Webhook 連線") \
  X(kErrSubmissionIDRequired, "submission ID is required", "需要提交编号", "需要提交編號") \
  X(kErrSessionDirRequired, "session dir is required", "需要指定会话文件夹", "需要指定工作階段資料夾") \
  X(kErrSessionPathOutsideDirsFmt, "session path outside known session dirs: %s", "会话文件不在已知的会话文件夹中：%s", "工作階段檔案不在已知的工作階段資料夾中：%s") \
  X(kErrTrashedSessionOutsideDirsFmt, "trashed session path outside known session dirs: %s", "回收站中的会话文件不在已知的会话文件夹中：%s", "垃圾桶中的工作階段檔案不在已知的工作階段資料夾中：%s") \
  /* What a method takes, beyond the general argument errors: a member of a record read by its kind (base/json), and the descriptions of one method's argument. */ \
  X(kErrFieldTextFmt, "%s%s must be a text", "%s%s 必须是文本", "%s%s 必須是文字") \
  X(kErrFieldTextsFmt, "%s%s must be a list of texts", "%s%s 必须是文本的列表", "%s%s 必須是文字的清單") \
  X(kErrFieldFlagFmt, "%s%s must be true or false", "%s%s 必须是 true 或 false", "%s%s 必須是 true 或 false") \
  X(kFieldOfHook, "hook ", "hooks 的 ", "hooks 的 ") \
  X(kFieldOfMCPServer, "MCP server ", "MCP 服务器的 ", "MCP 伺服器的 ") \
  X(kFieldOfConfirmation, "confirmation ", "确认框的 ", "確認框的 ") \
  X(kPageRecordWindowState, "a window state", "窗口状态", "視窗狀態") \
  X(kPageRecordTaskList, "a list of tasks", "任务的列表", "任務的清單") \
  X(kPageRecordHookList, "a list of hooks", "由 hooks 组成的列表", "由 hooks 組成的清單") \
  X(kErrArgMCPServer, "argument must be an MCP server", "参数必须是 MCP 服务器", "引數必須是 MCP 伺服器") \
  X(kErrMCPServerTextMapFmt, "MCP server %s must be a map of texts", "MCP 服务器的 %s 必须是文本的映射", "MCP 伺服器的 %s 必須是文字的對應表") \
  X(kErrHookTimeoutNotWhole, "hook timeout must be an integer", "hooks 的超时必须是整数", "hooks 的逾時必須是整數") \
  X(kErrHookRowNotObject, "hook row must be an object", "hooks 的一行必须是对象", "hooks 的一列必須是物件") \
  X(kErrPluginOptionsNotObject, "plugin install options must be an object", "插件包的安装选项必须是对象", "插件包的安裝選項必須是物件") \
  X(kErrAnswerMemberTextFmt, "%s must be a text", "%s 必须是文本", "%s 必須是文字") \
  X(kErrVoiceInputNotDataURL, "voice input must be an audio data URL", "语音输入必须是音频的 data URL", "語音輸入必須是音訊的 data URL") \
  X(kErrBotConnectionsNotList, "BotSettingsEditableView: connections must be a list", "BotSettingsEditableView：connections 必须是列表", "BotSettingsEditableView：connections 必須是清單") \
  /* Why the bots page's save, a connection's tool approval or a bot secret was refused; the page shows each beside the setting it names. */ \
  X(kErrBotApprovalModeInvalidFmt, "invalid bot tool approval mode %q", "无效的机器人工具审批模式 %q", "無效的機器人工具核准模式 %q") \
  X(kErrBotMaxStepsNegative, "bot max steps must be zero or greater", "机器人的步数上限必须是 0 或更大", "機器人的步數上限必須是 0 或更大") \
  X(kErrBotConnectionsRequired, "bot connections payload is required", "保存机器人设置时缺少连接列表", "儲存機器人設定時缺少連線清單") \
  X(kErrBotQQNeedsAllowlist, "QQ bot requires an enabled QQ allowlist or explicit allow-all", "QQ 机器人需要启用允许列表并填入 QQ 用户或群，或明确允许所有人", "QQ 機器人需要啟用允許清單並填入 QQ 使用者或群組，或明確允許所有人") \
  X(kErrBotConnectionUnavailableFmt, "bot connection %q is unavailable", "机器人连接 %q 不可用", "機器人連線 %q 無法使用") \
  X(kErrBotConnectionRefusedFmt, "bot connection %q: %w", "机器人连接 %q：%w", "機器人連線 %q：%w") \
  X(kErrBotConnectionNotFoundFmt, "connection %q not found", "找不到连接 %q", "找不到連線 %q") \
  X(kErrBotSecretEnvEmpty, "bot secret env name is empty", "机器人密钥的变量名为空", "機器人金鑰的變數名稱為空") \
  X(kErrBotSecretEnvNotAllowed, "bot secret env name is not allowed", "不能用这个变量名保存机器人密钥", "不能用這個變數名稱儲存機器人金鑰") \
  /* A settings file that cannot be read or does not decode: the file's frame around the cause, and the TOML reader's own (keys nested too deep; a value of the wrong type, the types named as TOML names them; an integer a float cannot hold). */ \
  X(kConfigFileFmt, "config %s: %w", "设置文件 %s：%w", "設定檔 %s：%w") \
  X(kConfigTomlTooDeepFmt, "toml: line %d: keys nested more than %d levels deep", "TOML 第 %d 行：键的嵌套超过 %d 层", "TOML 第 %d 行：鍵的巢狀超過 %d 層") \
  X(kConfigTomlBadTypeFmt, "toml: line %d (last key %q): incompatible types: TOML value has type %s; destination has type %s", "TOML 第 %d 行（最后的键 %q）：类型不符：值的类型是 %s，这里需要 %s", "TOML 第 %d 行（最後的鍵 %q）：型別不符：值的型別是 %s，這裡需要 %s") \
  X(kConfigTomlInexactFloatFmt, "toml: line %d (last key %q): integer %d cannot be held by a float without loss", "TOML 第 %d 行（最后的键 %q）：整数 %d 无法不失精度地存为浮点数", "TOML 第 %d 行（最後的鍵 %q）：整數 %d 無法不失精度地存為浮點數") \
  /* A save of settings refused: the file there does not parse, so it is left as it is; the new text would not parse, or not read back as the settings to save, so nothing was written; the file's place could not be looked at; a value holding a secret bound for a file the workspace shares, named by where it is (the owner and the part of it, the keys as the file writes them). */ \
  X(kConfigSaveUnparsedFmt, "save %s: the file does not parse, so it is left as it is: %w", "无法保存 %s：这个文件无法解析，因此保持原样：%w", "無法儲存 %s：這個檔案無法解析，因此保持原樣：%w") \
  X(kConfigSaveNewTextUnparsedFmt, "save %s: the new text would not parse, so nothing was written: %w", "无法保存 %s：新的内容将无法解析，因此没有写入任何内容：%w", "無法儲存 %s：新的內容將無法解析，因此沒有寫入任何內容：%w") \
  X(kConfigSaveNotReadBackFmt, "save %s: the new text would not read back as the saved settings, so nothing was written", "无法保存 %s：新的内容读回后与要保存的设置不一致，因此没有写入任何内容", "無法儲存 %s：新的內容讀回後與要儲存的設定不一致，因此沒有寫入任何內容") \
  X(kConfigSaveFmt, "save %s: %w", "无法保存 %s：%w", "無法儲存 %s：%w") \
  X(kConfigSaveSecretFmt, "save %s: %s holds a secret that would be written into a file the workspace shares; store it as a credential and refer to it as ${NAME}", "无法保存 %s：%s 含有密钥，保存会把它写进工作区共享的文件；请把它存为凭据，再以 ${变量名} 引用", "無法儲存 %s：%s 含有金鑰，儲存會把它寫進工作區共用的檔案；請把它存為憑證，再以 ${變數名稱} 參照") \
  /* The same where the part that holds the secret ends in words of the sentence (a server's command, its arguments), not in a name or a key, which Chinese joins without a space. */ \
  X(kConfigSaveSecretInPartFmt, "save %s: %s holds a secret that would be written into a file the workspace shares; store it as a credential and refer to it as ${NAME}", "无法保存 %s：%s含有密钥，保存会把它写进工作区共享的文件；请把它存为凭据，再以 ${变量名} 引用", "無法儲存 %s：%s含有金鑰，儲存會把它寫進工作區共用的檔案；請把它存為憑證，再以 ${變數名稱} 參照") \
  X(kConfigSecretOfProviderFmt, "provider %q", "服务商 %q", "服務商 %q") \
  X(kConfigSecretOfPluginFmt, "plugin %q", "MCP 服务器 %q", "MCP 伺服器 %q") \
  X(kConfigSecretOfLanguageServerFmt, "language server %q", "语言服务器 %q", "語言伺服器 %q") \
  X(kConfigSecretHeaderFmt, "%s header %q", "%s 的请求头 %q", "%s 的標頭 %q") \
  X(kConfigSecretEnvFmt, "%s env %q", "%s 的环境变量 %q", "%s 的環境變數 %q") \
  X(kConfigSecretCommandFmt, "%s command", "%s 的命令", "%s 的命令") \
  X(kConfigSecretArgsFmt, "%s args", "%s 的参数", "%s 的引數") \
  X(kConfigSecretKeyFmt, "%s %s", "%s 的 %s", "%s 的 %s") \
  /* The names of secrets to keep from a program the workspace starts, refused when a file naming them cannot be read or does not parse: the inventory read, then the file, then the cause; the lines of a credentials file that do not parse (the part of the name read so far, never the value, which may be a secret). */ \
  X(kConfigSecretNamesSettingsFmt, "read credential configuration inventory: %w", "无法读出需要保密的变量名（设置文件）：%w", "無法讀出需要保密的變數名稱（設定檔）：%w") \
  X(kConfigSecretNamesStoredFmt, "read stored credential inventory: %w", "无法读出已保存凭据的变量名：%w", "無法讀出已儲存憑證的變數名稱：%w") \
  X(kConfigSecretNamesFileFmt, "%s: %w", "%s：%w", "%s：%w") \
  X(kDotEnvBadNameCharFmt, "unexpected character %q in variable name near %q", "变量名中有不应出现的字符 %q（在 %q 附近）", "變數名稱中有不應出現的字元 %q（在 %q 附近）") \
  X(kDotEnvUnterminatedFmt, "unterminated quoted value %s", "%s 的值以引号开始，却没有结束的引号", "%s 的值以引號開始，卻沒有結束的引號") \
  /* A document that does not parse (a JSON reply or file, a TOML settings file), said by where the reader stopped in place of the reader's own English sentence, which stays in the error's text for the log; in English that sentence stays, so these English forms are never shown. */ \
  X(kErrJsonSyntaxAtFmt, "json: the text is not valid JSON (line %d, column %d)", "内容不是有效的 JSON（第 %d 行第 %d 列）", "內容不是有效的 JSON（第 %d 行第 %d 欄）") \
  X(kErrJsonSyntax, "json: the text is not valid JSON", "内容不是有效的 JSON", "內容不是有效的 JSON") \
  X(kErrJsonEmpty, "json: the text is empty", "内容为空，不是 JSON", "內容為空，不是 JSON") \
  X(kErrJsonTooDeep, "json: exceeded max depth", "JSON 的嵌套层数过多", "JSON 的巢狀層數過多") \
  X(kConfigTomlSyntaxFmt, "toml: line %d, column %d: the text is not valid TOML", "TOML 第 %d 行第 %d 列：内容不是有效的 TOML", "TOML 第 %d 行第 %d 欄：內容不是有效的 TOML") \
  /* Why a settings page's read or change was refused as a whole (the settings changed since the page read them; the scope it asked for is not, or no longer, this tab's; this tab has no bot settings: the page knows each by its kind), and the bot settings' refusals of a missing configuration file and of the older whole-section write. */ \
  X(kSettingsRevisionConflict, "settings revision conflict", "设置版本冲突", "設定版本衝突") \
  X(kSettingsScopeUnavailable, "settings scope unavailable", "设置范围不可用", "設定範圍無法使用") \
  /* The settings pages' other refusals: a risky change the snapshot taken before it could not undo, the user settings file the program cannot name, the snapshots' own (a bad or missing name, a file that is not a snapshot, no room left, storage that cannot be used), an appearance gate closed until an earlier change is recovered, and a floating status window save against settings changed since the page read them. */ \
  X(kSettingsChangeNotRecoverable, "settings change cannot be safely recovered", "无法安全地撤销这项设置更改", "無法安全地復原這項設定變更") \
  X(kSettingsConfigurationUnavailable, "settings configuration is unavailable", "设置所在的配置文件不可用", "設定所在的設定檔無法使用") \
  X(kInvalidSettingsSnapshotID, "invalid settings snapshot id", "设置快照的编号无效", "設定快照的編號無效") \
  X(kSettingsSnapshotNotFound, "settings snapshot not found", "找不到这个设置快照", "找不到這個設定快照") \
  X(kSettingsSnapshotCorrupt, "settings snapshot is corrupt", "设置快照已损坏", "設定快照已損毀") \
  X(kSettingsSnapshotRetentionFull, "settings snapshot retention is full", "保留的设置快照已满", "保留的設定快照已滿") \
  X(kManualSettingsSnapshotRetentionFull, "manual settings snapshot retention is full", "手动拍摄的设置快照已满", "手動拍攝的設定快照已滿") \
  X(kSettingsSnapshotStorageUnavailable, "settings snapshot storage is unavailable", "设置快照的存储位置不可用", "設定快照的儲存位置無法使用") \
  X(kDesktopAppearanceRecoveryRequired, "desktop appearance recovery is required", "需要先恢复桌面外观的更改", "需要先復原桌面外觀的變更") \
  X(kDynamicIslandSettingsChanged, "dynamic island settings changed; reload before saving", "悬浮状态窗口的设置已被更改；请重新读取后再保存", "懸浮狀態視窗的設定已被變更；請重新讀取後再儲存") \
  X(kBotSettingsUnavailable, "bot settings unavailable", "机器人设置不可用", "機器人設定無法使用") \
  X(kBotSettingsConfigurationUnavailable, "bot settings configuration is unavailable", "机器人设置所在的配置文件不可用", "機器人設定所在的設定檔無法使用") \
  X(kLegacyBotSettingsWriteUnavailable, "legacy bot settings write is unavailable", "旧式的机器人设置写入不可用", "舊式的機器人設定寫入無法使用") \
  /* A settings change the page sent that the program refuses before reading it; the members are named as the page wrote them. */ \
  X(kErrMutationPayloadFmt, "invalid settings mutation payload: %s", "设置更改的内容无效：%s", "設定變更的內容無效：%s") \
  X(kErrMutationTextTooLongFmt, "%s is longer than %d bytes", "%s 超过 %d 字节", "%s 超過 %d 位元組") \
  X(kErrMutationTextNotUTF8Fmt, "%s is not valid UTF-8", "%s 不是有效的 UTF-8 文本", "%s 不是有效的 UTF-8 文字") \
  X(kErrMutationTextControlFmt, "%s holds a control character", "%s 含有控制字符", "%s 含有控制字元") \
  X(kErrMutationNotObjectFmt, "%s must be an object", "%s 必须是对象", "%s 必須是物件") \
  X(kErrMutationUnknownFieldFmt, "unknown field %q in %s", "未知的字段 %q（在 %s 中）", "未知的欄位 %q（在 %s 中）") \
  X(kErrMutationTooManyFmt, "%s has more than %d entries", "%s 超过 %d 项", "%s 超過 %d 項") \
  X(kErrMutationTextsFmt, "%s must be a list of texts", "%s 必须是文本的列表", "%s 必須是文字的清單") \
  /* The settings' write lock, which every change of a settings file takes first. */ \
  X(kErrConfigLockEmptyPath, "config lock: empty path", "设置的写入锁：路径为空", "設定的寫入鎖：路徑為空") \
  X(kErrConfigLockDirFmt, "config lock directory: %w", "设置写入锁的文件夹：%w", "設定寫入鎖的資料夾：%w") \
  X(kErrConfigLockOpenFmt, "config lock open: %w", "打开设置的写入锁：%w", "開啟設定的寫入鎖：%w") \
  X(kErrConfigLockPermissionsFmt, "config lock permissions: %w", "设置写入锁的权限：%w", "設定寫入鎖的權限：%w") \
  X(kErrConfigLockUnsafe, "config lock is unsafe", "设置的写入锁不安全", "設定的寫入鎖不安全") \
  X(kErrConfigLockAcquireFmt, "config lock acquire: %w", "取得设置的写入锁：%w", "取得設定的寫入鎖：%w") \
  /* The system's causes, by errno, as the system's own texts read in lower case (what fileutil::ErrnoText gives). */ \
  X(kErrnoENOENT, "no such file or directory", "没有那个文件或目录", "沒有此一檔案或目錄") \
  X(kErrnoEACCES, "permission denied", "权限不够", "權限不足") \
  X(kErrnoEPERM, "operation not permitted", "不允许的操作", "不允許的操作") \
  X(kErrnoENOSPC, "no space left on device", "设备上没有空间", "裝置上已無空間") \
  X(kErrnoEROFS, "read-only file system", "只读文件系统", "唯讀檔案系統") \
  X(kErrnoENOTDIR, "not a directory", "不是目录", "不是目錄") \
  X(kErrnoEISDIR, "is a directory", "是一个目录", "是一個目錄") \
  X(kErrnoEEXIST, "file exists", "文件已存在", "檔案已存在") \
  X(kErrnoENOTEMPTY, "directory not empty", "目录非空", "目錄不是空的") \
  X(kErrnoEMFILE, "too many open files", "打开的文件过多", "開啟的檔案過多") \
  X(kErrnoENFILE, "too many open files in system", "系统中打开的文件过多", "系統中開啟的檔案過多") \
  X(kErrnoEDQUOT, "disk quota exceeded", "超出磁盘配额", "超出磁碟配額") \
  X(kErrnoEIO, "input/output error", "输入/输出错误", "輸入/輸出錯誤") \
  X(kErrnoENAMETOOLONG, "file name too long", "文件名过长", "檔案名稱過長") \
  X(kErrnoELOOP, "too many levels of symbolic links", "符号链接的层数过多", "符號連結的層數過多") \
  X(kErrnoEXDEV, "invalid cross-device link", "无效的跨设备链接", "無效的跨裝置連結") \
  X(kErrnoEBUSY, "device or resource busy", "设备或资源忙", "裝置或資源忙碌中") \
  X(kErrnoEFBIG, "file too large", "文件过大", "檔案過大") \
  X(kErrnoETXTBSY, "text file busy", "文本文件忙", "文字檔忙碌中") \
  X(kErrnoEPIPE, "broken pipe", "管道已断开", "管線已中斷") \
  /* A failed call on a file as a person reads it: what was being done to which path (each path as the system named it), then the system's cause. The English is the call's own shape, which English readers keep. */ \
  X(kFileOpOpenFmt, "open %s: %s", "打开 %s：%s", "開啟 %s：%s") \
  X(kFileOpReadFmt, "read %s: %s", "读取 %s：%s", "讀取 %s：%s") \
  X(kFileOpWriteFmt, "write %s: %s", "写入 %s：%s", "寫入 %s：%s") \
  X(kFileOpStatFmt, "stat %s: %s", "查看 %s：%s", "查看 %s：%s") \
  X(kFileOpRemoveFmt, "remove %s: %s", "删除 %s：%s", "刪除 %s：%s") \
  X(kFileOpMkdirFmt, "mkdir %s: %s", "创建文件夹 %s：%s", "建立資料夾 %s：%s") \
  X(kFileOpChmodFmt, "chmod %s: %s", "更改 %s 的权限：%s", "變更 %s 的權限：%s") \
  X(kFileOpLockFmt, "flock %s: %s", "锁定 %s：%s", "鎖定 %s：%s") \
  X(kFileOpMoveFmt, "rename %s: %s", "移动 %s：%s", "移動 %s：%s") \
  X(kFileOpMoveToFmt, "rename %s %s: %s", "将 %s 移到 %s：%s", "將 %s 移到 %s：%s") \
  X(kFileOpLinkFmt, "link %s: %s", "创建链接 %s：%s", "建立連結 %s：%s") \
  X(kFileOpLinkToFmt, "link %s %s: %s", "为 %s 创建链接 %s：%s", "為 %s 建立連結 %s：%s") \
  /* The step of a file's safe write that failed, the file named, then what the system said. */ \
  X(kWriteStepCreateDirFmt, "create dir for %s: %s", "为 %s 创建文件夹：%s", "為 %s 建立資料夾：%s") \
  X(kWriteStepCreateTempFmt, "create tmp for %s: %s", "为 %s 创建临时文件：%s", "為 %s 建立暫存檔：%s") \
  X(kWriteStepWriteTempFmt, "write tmp for %s: %s", "写入 %s 的临时文件：%s", "寫入 %s 的暫存檔：%s") \
  X(kWriteStepChmodTempFmt, "chmod tmp for %s: %s", "设置 %s 的临时文件的权限：%s", "設定 %s 的暫存檔的權限：%s") \
  X(kWriteStepSyncTempFmt, "fsync tmp for %s: %s", "将 %s 的临时文件写入磁盘：%s", "將 %s 的暫存檔寫入磁碟：%s") \
  X(kWriteStepCloseTempFmt, "close tmp for %s: %s", "关闭 %s 的临时文件：%s", "關閉 %s 的暫存檔：%s") \
  X(kWriteStepReplaceFmt, "replace %s: %s", "替换 %s：%s", "取代 %s：%s") \
  X(kWriteStepSyncDirFmt, "fsync dir for %s: %s", "将 %s 所在的文件夹写入磁盘：%s", "將 %s 所在的資料夾寫入磁碟：%s") \
  X(kWriteStepOpenParentFmt, "open parent of %s: %s", "打开 %s 所在的文件夹：%s", "開啟 %s 所在的資料夾：%s") \
  X(kWriteStepCheckFmt, "check %s: %s", "核对 %s：%s", "核對 %s：%s") \
  X(kWriteStepFinishFmt, "finish %s: %s", "完成 %s 的写入：%s", "完成 %s 的寫入：%s") \
  X(kWriteStepRemoveTombstoneFmt, "remove strict delete tombstone %s: %s", "清除标记文件 %s：%s", "清除標記檔 %s：%s") \
  X(kWriteStepNamesExhausted, "exhausted unique names", "可用的临时文件名已全部被占用", "可用的暫存檔名稱已全部被佔用") \
  /* Why a file kept inside a folder (a workspace, a vault) was refused: a name that leads out of it, a link that is not followed, a folder or file that moved or changed under its handle (or that could not be checked again, with what the check met), one that is no regular file or too large. An English reader reads the error's own words, which these English forms only name. */ \
  X(kRootPathEscapes, "path escapes from parent", "这个路径通向文件夹之外", "這個路徑通往資料夾之外") \
  X(kRootLinkNotFollowed, "symbolic link not followed: this kernel has no openat2 to keep it inside the root", "未跟随符号链接：这个系统无法确保它停留在文件夹之内", "未跟隨符號連結：這個系統無法確保它停留在資料夾之內") \
  X(kRootInvalidNameFmt, "invalid path %q", "%q 不是文件夹之内的路径", "%q 不是資料夾之內的路徑") \
  X(kRootParentChanged, "the folder changed", "所在的文件夹已被移动或更改", "所在的資料夾已被移動或變更") \
  X(kRootParentUncheckedFmt, "the folder could not be checked: %s", "无法核实所在的文件夹：%s", "無法核實所在的資料夾：%s") \
  X(kRootFileChanged, "the file changed", "文件已被移动或更改", "檔案已被移動或變更") \
  X(kRootFileUncheckedFmt, "the file could not be checked: %s", "无法核实文件：%s", "無法核實檔案：%s") \
  X(kRootFileExists, "the file exists already", "要创建的文件已经存在", "要建立的檔案已經存在") \
  X(kRootNotRegularFile, "not a regular file", "这不是普通文件", "這不是一般檔案") \
  X(kRootTooLarge, "the file is too large to read", "文件超出了读取的上限", "檔案超出了讀取的上限") \
  /* A bare program name that no folder of the search path holds (proc::kErrNotFound); the English is the error's own text. */ \
  X(kErrExecNotFound, "executable file not found in $PATH", "在 $PATH 的文件夹中找不到这个可执行文件", "在 $PATH 的資料夾中找不到這個可執行檔") \
  /* A program the system would not start (proc::StartRefused): the program as it was named, the system's cause said by its errno. */ \
  X(kProcStartRefusedFmt, "fork/exec %s: %s", "无法运行程序 %s：%s", "無法執行程式 %s：%s") \
  /* Why an MCP server did not start or answered what cannot be used, kept with the server's state and said again on its card in the language of each read. */ \
  X(kMcpStartPluginFmt, "start plugin %q: %w", "无法启动 MCP 服务器 %q：%w", "無法啟動 MCP 伺服器 %q：%w") \
  X(kMcpListToolsFmt, "list tools from %q: %w", "无法列出 MCP 服务器 %q 的工具：%w", "無法列出 MCP 伺服器 %q 的工具：%w") \
  X(kMcpListToolsOfFmt, "list tools: %w", "无法列出工具：%w", "無法列出工具：%w") \
  X(kMcpNoProtocolVersionFmt, "plugin %q: the server's answer to initialize names no MCP protocol version (offered %q)", "MCP 服务器 %q 对初始化的答复中没有 MCP 协议版本（提供的是 %q）", "MCP 伺服器 %q 對初始化的答覆中沒有 MCP 協定版本（提供的是 %q）") \
  X(kMcpUnspokenProtocolVersionFmt, "plugin %q: the server answered MCP protocol version %q to the offered %q; this client speaks %s, %s, %s and %s", "MCP 服务器 %q 答复的 MCP 协议版本是 %q，而提供的是 %q；本程序支持 %s、%s、%s 和 %s", "MCP 伺服器 %q 答覆的 MCP 協定版本是 %q，而提供的是 %q；本程式支援 %s、%s、%s 和 %s") \
  X(kMcpDecodeToolsListFmt, "plugin %q: decode tools/list: %w", "无法读取 MCP 服务器 %q 的工具列表（tools/list）：%w", "無法讀取 MCP 伺服器 %q 的工具清單（tools/list）：%w") \
  X(kMcpToolsListNotObject, "tools/list result is not an object", "结果不是对象", "結果不是物件") \
  X(kMcpToolsNotArray, "tools is not an array", "tools 不是数组", "tools 不是陣列") \
  X(kMcpLegacySSEFmt, "plugin %q: legacy sse transport not yet supported \u2014 use type=\"http\" (Streamable HTTP)", "MCP 服务器 %q：尚不支持旧的 sse 传输方式，请使用 type=\"http\"（Streamable HTTP）", "MCP 伺服器 %q：尚不支援舊的 sse 傳輸方式，請使用 type=\"http\"（Streamable HTTP）") \
  X(kMcpUnknownTransportFmt, "unknown transport type %q (want stdio|http|sse)", "未知的传输方式 %q（应为 stdio、http 或 sse）", "未知的傳輸方式 %q（應為 stdio、http 或 sse）") \
  X(kMcpStdioCredentialEnvFmt, "stdio plugin %q: prepare credential environment: %w", "无法为 stdio MCP 服务器 %q 准备不含凭据的环境：%w", "無法為 stdio MCP 伺服器 %q 準備不含憑證的環境：%w") \
  X(kMcpStdioLoginPathEnvFmt, "prepare stdio login PATH credential environment: %w", "无法为查找登录 shell 的 PATH 准备不含凭据的环境：%w", "無法為查找登入 shell 的 PATH 準備不含憑證的環境：%w") \
  X(kMcpStdioCommandRequiredFmt, "stdio plugin %q: command is required", "stdio MCP 服务器 %q：请填写命令", "stdio MCP 伺服器 %q：請填寫命令") \
  X(kMcpStdioReadFmt, "plugin %q: read: %w", "无法读取 MCP 服务器 %q 的答复：%w", "無法讀取 MCP 伺服器 %q 的答覆：%w") \
  X(kMcpStdioLineTooLongFmt, "line longer than %d bytes", "一行超过了 %d 字节", "一行超過了 %d 位元組") \
  X(kMcpStdioOutputEnded, "EOF", "服务器的程序已经结束，或关闭了它的输出", "伺服器的程式已經結束，或關閉了它的輸出") \
  X(kMcpStdioInputClosedFmt, "write |1: %w", "服务器的程序已经结束，或不再读取它的输入：%w", "伺服器的程式已經結束，或不再讀取它的輸入：%w") \
  X(kMcpStdioStderrTailFmt, "%w: stderr: %s", "%w。它的错误输出：%s", "%w。它的錯誤輸出：%s") \
  /* What mends an MCP server whose program would not run or stopped before it answered, under its error on its card and in the /mcp list. */ \
  X(kMcpFixProgramStep, "Check the server's command and its arguments (Edit on its card in the MCP servers settings), then reconnect it.", "请检查这个服务器的命令和参数（在设置的 MCP 服务器页面中点它的“编辑”），然后重新连接。", "請檢查這個伺服器的命令和引數（在設定的 MCP 伺服器頁面中點它的「編輯」），然後重新連線。") \
  X(kMcpHTTPURLRequiredFmt, "http plugin %q: url is required", "http MCP 服务器 %q：请填写 URL", "http MCP 伺服器 %q：請填寫 URL") \
  X(kMcpHTTPStatusFmt, "plugin %q: %s: http %d: %s", "MCP 服务器 %q 拒绝了 %s（HTTP %d）：%s", "MCP 伺服器 %q 拒絕了 %s（HTTP %d）：%s") \
  X(kMcpHTTPReadResponseFmt, "plugin %q: read response: %w", "无法读取 MCP 服务器 %q 的答复：%w", "無法讀取 MCP 伺服器 %q 的答覆：%w") \
  X(kMcpHTTPDecodeResponseFmt, "plugin %q: decode response: %w", "无法解读 MCP 服务器 %q 的答复：%w", "無法解讀 MCP 伺服器 %q 的答覆：%w") \
  X(kMcpHTTPNotObject, "response is not a JSON object", "答复不是 JSON 对象", "答覆不是 JSON 物件") \
  X(kMcpHTTPNotRPCResponse, "response is not a JSON-RPC response", "答复不是 JSON-RPC 答复", "答覆不是 JSON-RPC 答覆") \
  X(kMcpHTTPReadSSEFmt, "plugin %q: read SSE: %w", "无法读取 MCP 服务器 %q 的事件流：%w", "無法讀取 MCP 伺服器 %q 的事件串流：%w") \
  X(kMcpHTTPSSEEndedFmt, "plugin %q: SSE stream ended without a response to id %d", "MCP 服务器 %q 的事件流结束了，但没有对请求 %d 的答复", "MCP 伺服器 %q 的事件串流結束了，但沒有對請求 %d 的答覆") \
  X(kMcpRPCErrorFmt, "plugin %q: %w", "MCP 服务器 %q 答复了错误：%w", "MCP 伺服器 %q 答覆了錯誤：%w") \
  X(kMcpStdioWriteFmt, "plugin %q: write %s: %w", "无法向 MCP 服务器 %q 发送 %s：%w", "無法向 MCP 伺服器 %q 傳送 %s：%w") \
  X(kMcpHTTPRefusedFmt, "plugin %q: %s: %w", "MCP 服务器 %q 拒绝了 %s：%w", "MCP 伺服器 %q 拒絕了 %s：%w") \
  X(kMcpHTTPSendFmt, "plugin %q: %s: %w", "无法向 MCP 服务器 %q 发送 %s：%w", "無法向 MCP 伺服器 %q 傳送 %s：%w") \
  X(kMcpHTTPNotifyStatusFmt, "plugin %q: %s: http %d", "MCP 服务器 %q 拒绝了 %s（HTTP %d）", "MCP 伺服器 %q 拒絕了 %s（HTTP %d）") \
  X(kMcpSessionExpiredFmt, "http %d: MCP session expired", "HTTP %d：MCP 会话已过期", "HTTP %d：MCP 工作階段已過期") \
  X(kMcpSessionExpiredSaidFmt, "http %d: %s", "HTTP %d：MCP 会话已过期：%s", "HTTP %d：MCP 工作階段已過期：%s") \
  X(kMcpReinitializeFailedFmt, "%w; reinitialize failed: %v", "%w；重新初始化失败：%v", "%w；重新初始化失敗：%v") \
  X(kMcpProjectConfigFmt, "project config %s: %w", "项目配置文件 %s：%w", "專案設定檔 %s：%w") \
  /* A workspace's ".mcp.json" that cannot be read or is not laid out as servers by name: the file as its path, a server by its name, the reader's cause said inside. */ \
  X(kMcpConfigFileFmt, "mcp config %s: %w", "MCP 服务器配置文件 %s：%w", "MCP 伺服器設定檔 %s：%w") \
  X(kMcpConfigServerFmt, "server %q: %w", "服务器 %q：%w", "伺服器 %q：%w") \
  X(kMcpConfigServerNotObjectFmt, "mcp config %s: server %q is not an object", "MCP 服务器配置文件 %s：服务器 %q 的值应为 JSON 对象", "MCP 伺服器設定檔 %s：伺服器 %q 的值應為 JSON 物件") \
  X(kMcpConfigServersNotObjectFmt, "mcp config %s: %s must be an object", "MCP 服务器配置文件 %s：%s 的值应为 JSON 对象", "MCP 伺服器設定檔 %s：%s 的值應為 JSON 物件") \
  X(kMcpClearAuthNoServerFmt, "clear plugin authentication: no plugin %q", "无法清除身份验证：没有名为 %q 的 MCP 服务器", "無法清除身分驗證：沒有名為 %q 的 MCP 伺服器") \
  X(kMcpTrustToolNoServerFmt, "trust plugin read-only tool: no plugin %q", "无法信任只读工具：没有名为 %q 的 MCP 服务器", "無法信任唯讀工具：沒有名為 %q 的 MCP 伺服器") \
  /* An MCP server's entry refused before it is written: the server by its name, the setting by its key in the file. */ \
  X(kMcpPluginNameRequired, "plugin: name is required", "请填写 MCP 服务器的名称", "請填寫 MCP 伺服器的名稱") \
  X(kMcpPluginCallTimeoutFmt, "plugin %q: call_timeout_seconds must be >= 0", "MCP 服务器 %q：call_timeout_seconds 不能小于 0", "MCP 伺服器 %q：call_timeout_seconds 不能小於 0") \
  X(kMcpPluginToolTimeoutNoNameFmt, "plugin %q: tool_timeout_seconds contains an empty tool name", "MCP 服务器 %q：tool_timeout_seconds 中有一个工具的名称是空的", "MCP 伺服器 %q：tool_timeout_seconds 中有一個工具的名稱是空的") \
  X(kMcpPluginToolTimeoutFmt, "plugin %q: tool_timeout_seconds[%q] must be >= 0", "MCP 服务器 %q：tool_timeout_seconds[%q] 不能小于 0", "MCP 伺服器 %q：tool_timeout_seconds[%q] 不能小於 0") \
  X(kMcpPluginCommandRequiredFmt, "plugin %q: command is required for a stdio server", "MCP 服务器 %q：本机程序（stdio）方式的服务器需要填写命令", "MCP 伺服器 %q：本機程式（stdio）方式的伺服器需要填寫命令") \
  X(kMcpPluginURLRequiredFmt, "plugin %q: url is required for a %s server", "MCP 服务器 %q：%s 方式的服务器需要填写 URL", "MCP 伺服器 %q：%s 方式的伺服器需要填寫 URL") \
  X(kMcpPluginUnknownTypeFmt, "plugin %q: unknown type %q (want stdio|http|sse)", "MCP 服务器 %q：未知的传输方式 %q（应为 stdio、http 或 sse）", "MCP 伺服器 %q：未知的傳輸方式 %q（應為 stdio、http 或 sse）") \
  /* Why a plugin package cannot be installed or read, kept with the installer's answer: the model reads the English, a person the words of the language of each read. */ \
  X(kInstallErrFmt, "%s: %w", "%s：%w", "%s：%w") \
  X(kInstallErrAuthRequired, "install_source: authentication required", "安装来源需要身份验证", "安裝來源需要身分驗證") \
  X(kInstallErrRuntimeMissing, "install_source: command or runtime not found", "找不到所需的命令或运行环境", "找不到所需的命令或執行環境") \
  X(kInstallErrTargetExists, "install_source: target already exists", "安装目标已存在", "安裝目標已存在") \
  X(kInstallErrLinkEscapes, "install_source: link target escapes skill roots", "链接目标超出了 skill 根目录", "連結目標超出了 skill 根目錄") \
  X(kInstallErrNotReadable, "install_source: source is not readable", "无法读取安装来源", "無法讀取安裝來源") \
  X(kInstallErrNoManifest, "install_source: no installable manifest", "没有找到可安装的清单", "沒有找到可安裝的資訊清單") \
  X(kInstallErrInvalidManifest, "install_source: manifest did not validate", "清单未通过校验", "資訊清單未通過驗證") \
  X(kInstallErrKindMismatch, "install_source: kind does not match source", "安装类型与来源不符", "安裝類型與來源不符") \
  X(kInstallErrHostDenied, "install_source: host denied the install", "安装被拒绝", "安裝被拒絕") \
  X(kInstallSourceUnreadableFmt, "source %q is not a readable local path, URL, or supported package name", "来源 %q 不是可读取的本地路径、URL 或支持的包名", "來源 %q 不是可讀取的本機路徑、URL 或支援的套件名稱") \
  X(kInstallNothingFoundAtFmt, "no installable MCP server, skill, or plugin package found at %s", "在 %s 没有找到可安装的 MCP 服务器、skill 或插件包", "在 %s 沒有找到可安裝的 MCP 伺服器、skill 或插件包") \
  X(kInstallNoSkillsUnderFmt, "no SKILL.md or <name>.md skills found under %s", "在 %s 下没有找到 SKILL.md 或 <名称>.md 形式的 skills", "在 %s 下沒有找到 SKILL.md 或 <名稱>.md 形式的 skills") \
  X(kInstallNotMarkdownSkillFmt, "not a markdown skill file: %s", "不是 Markdown 格式的 skill 文件：%s", "不是 Markdown 格式的 skill 檔案：%s") \
  X(kInstallStudentCopyOnly, "student Skill profiles require copy mode; links and registered shared roots are not allowed", "学生版的 skill 配置只能复制安装，不允许链接或登记共享的根目录", "學生版的 skill 設定只能複製安裝，不允許連結或登記共用的根目錄") \
  X(kInstallURLNotSkillFmt, "URL %q is not a direct markdown skill file or GitHub SKILL.md", "URL %q 不是直接指向 Markdown skill 文件或 GitHub 上 SKILL.md 的地址", "URL %q 不是直接指向 Markdown skill 檔案或 GitHub 上 SKILL.md 的網址") \
  X(kInstallURLNotMCPOrSkillFmt, "URL %q is not a direct MCP endpoint or skill manifest; provide a raw SKILL.md, .mcp.json, or use kind='mcp' for a remote MCP endpoint", "URL %q 既不是 MCP 端点，也不是 skill 清单；请提供原始的 SKILL.md、.mcp.json，或用 kind='mcp' 安装远程 MCP 端点", "URL %q 既不是 MCP 端點，也不是 skill 資訊清單；請提供原始的 SKILL.md、.mcp.json，或用 kind='mcp' 安裝遠端 MCP 端點") \
  X(kInstallDownloadedNoKindFmt, "downloaded URL did not contain a requested %s install source", "下载的内容中没有所要求的 %s 类安装来源", "下載的內容中沒有所要求的 %s 類安裝來源") \
  X(kInstallResponseTooLargeFmt, "response exceeds %d bytes", "答复超过了 %d 字节", "回覆超過了 %d 位元組") \
  X(kInstallPluginURLNotGitHubFmt, "plugin URL %q is not a GitHub repository", "插件包 URL %q 不是 GitHub 仓库", "插件包 URL %q 不是 GitHub 存放庫") \
  X(kInstallNoPluginManifestInRepoFmt, "no plugin manifest found in GitHub repository %s/%s", "在 GitHub 仓库 %s/%s 中没有找到插件包清单", "在 GitHub 存放庫 %s/%s 中沒有找到插件包資訊清單") \
  X(kInstallPlanIDMismatchFmt, "planId mismatch (got %s, expected %s); re-plan and re-approve", "计划标识不符（收到 %s，应为 %s）；请重新制定计划并再次批准", "計劃識別碼不符（收到 %s，應為 %s）；請重新擬定計劃並再次核准") \
  X(kInstallPluginNeedsHome, "plugin install requires a Kestrune home directory", "安装插件包需要 Kestrune 主目录", "安裝插件包需要 Kestrune 主目錄") \
  X(kInstallPluginRemovalNeedsHome, "plugin removal requires a Kestrune home directory", "移除插件包需要 Kestrune 主目录", "移除插件包需要 Kestrune 主目錄") \
  X(kInstallInvalidPluginNameFmt, "invalid plugin name %q", "插件包名称 %q 无效", "插件包名稱 %q 無效") \
  X(kInstallPlannedNameFmt, "planned plugin name %q but %s reports %q", "计划中的插件包名称是 %q，但%s给出的是 %q", "計劃中的插件包名稱是 %q，但%s給出的是 %q") \
  X(kInstallNameOfSourceNow, "source now", "现在的来源", "現在的來源") \
  X(kInstallNameOfStaged, "staged package", "暂存的插件包", "暫存的插件包") \
  X(kInstallPluginNotPlannedFmt, "plugin package %q is not the one planned: its manifest, hooks or MCP servers changed; re-plan and re-approve", "插件包 %q 已不是计划中的那个：它的清单、hooks 或 MCP 服务器变了；请重新制定计划并再次批准", "插件包 %q 已不是計劃中的那個：它的資訊清單、hooks 或 MCP 伺服器變了；請重新擬定計劃並再次核准") \
  X(kInstallPluginLinkOutsideFmt, "plugin source %s is outside %s and %s", "插件包来源 %s 既不在 %s 中，也不在 %s 中", "插件包來源 %s 既不在 %s 中，也不在 %s 中") \
  X(kInstallGitUnavailableFmt, "trusted Git executable unavailable: %v", "没有可信任的 Git 程序：%v", "沒有可信任的 Git 程式：%v") \
  X(kInstallGitCloneFailedFmt, "git clone failed: %v: %s", "git clone 失败：%v：%s", "git clone 失敗：%v：%s") \
  X(kInstallGitExitStatusFmt, "exit status %d", "退出状态 %d", "結束狀態 %d") \
  X(kInstallPluginExistsFmt, "plugin package already exists at %s; retry with replace=true to update it", "插件包已存在于 %s；要更新它，请选择替换后重试", "插件包已存在於 %s；要更新它，請選擇取代後重試") \
  X(kInstallStagedInvalidFmt, "staged plugin package is invalid: %v", "暂存的插件包无效：%v", "暫存的插件包無效：%v") \
  X(kInstallCopyTooManyEntriesFmt, "install source exceeds %d entries", "安装来源超过了 %d 个条目", "安裝來源超過了 %d 個項目") \
  X(kInstallCopyTooDeepFmt, "install source exceeds directory depth %d", "安装来源的目录深度超过了 %d 层", "安裝來源的目錄深度超過了 %d 層") \
  X(kInstallCopySymlinkFmt, "install source contains symlink or reparse point %s", "安装来源包含符号链接或重解析点 %s", "安裝來源包含符號連結或重新剖析點 %s") \
  X(kInstallCopyNotRegularFmt, "install source contains non-regular entry %s", "安装来源包含非普通文件 %s", "安裝來源包含非一般檔案 %s") \
  X(kInstallCopyFileTooLargeFmt, "install source file %s exceeds %d bytes", "安装来源的文件 %s 超过了 %d 字节", "安裝來源的檔案 %s 超過了 %d 位元組") \
  X(kInstallCopyTooLargeFmt, "install source exceeds %d bytes", "安装来源超过了 %d 字节", "安裝來源超過了 %d 位元組") \
  X(kInstallCopyEntryChangedFmt, "install source entry changed before copy: %s", "安装来源的条目在复制前被改动了：%s", "安裝來源的項目在複製前被改動了：%s") \
  X(kInstallCopyRootNotDirFmt, "install source root %s must be a real directory", "安装来源 %s 必须是真实的文件夹", "安裝來源 %s 必須是真實的資料夾") \
  X(kInstallCopyRootGitFmt, "install source root %s is a .git directory", "安装来源 %s 是 .git 文件夹", "安裝來源 %s 是 .git 資料夾") \
  X(kInstallCopyRootChanged, "install source root changed during copy", "安装来源在复制时被改动了", "安裝來源在複製時被改動了") \
  X(kInstallCopyFileGrew, "install source file grew during copy", "安装来源的文件在复制时变大了", "安裝來源的檔案在複製時變大了") \
  X(kInstallCopyFileChanged, "install source file changed during copy", "安装来源的文件在复制时被改动了", "安裝來源的檔案在複製時被改動了") \
  X(kPluginPackageNoManifest, "no kestrune-plugin.json or .codex-plugin/plugin.json found", "没有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json", "沒有找到 kestrune-plugin.json 或 .codex-plugin/plugin.json") \
  /* The plugins page's own lines of a package's row and its check. */ \
  X(kPluginConfigHomeUnavailable, "Kestrune configuration directory is unavailable", "无法使用 Kestrune 的配置目录", "無法使用 Kestrune 的設定目錄") \
  X(kPluginDoctorNotInstalled, "plugin is not installed", "插件包未安装", "插件包未安裝") \
  X(kPluginDoctorMissingRoot, "missing plugin root", "缺少插件包的安装目录", "缺少插件包的安裝目錄") \
  X(kPluginDoctorStatFmt, "stat %s: %s", "无法查看 %s：%s", "無法查看 %s：%s") \
  /* The scheduled prompts page's refusal before the scheduler runs. */ \
  X(kScheduledPromptsNotRunning, "scheduled prompts are not running yet: sign in, then save or run them again", "定时提示词尚未运行：请先登录，然后再保存或运行", "定時提示詞尚未執行：請先登入，然後再儲存或執行") \
  /* An MCP server's bare command that no folder of the PATH it was given holds, with the way out. */ \
  X(kErrStdioCommandNotOnPathFmt, "stdio plugin %q: command %q not found on PATH; GUI launches and non-interactive sessions may not inherit your shell PATH. Use an absolute command path or set PATH in the MCP server env. PATH=%q", "stdio MCP 服务器 %q：在 PATH 中找不到命令 %q；从图形界面或非交互会话启动的程序可能不会继承你的 shell 的 PATH。请使用命令的绝对路径，或在 MCP 服务器的 env 中设置 PATH。PATH=%q", "stdio MCP 伺服器 %q：在 PATH 中找不到命令 %q；從圖形介面或非互動工作階段啟動的程式可能不會繼承你的 shell 的 PATH。請使用命令的絕對路徑，或在 MCP 伺服器的 env 中設定 PATH。PATH=%q") \
  /* A plan's or a package's warnings: what it is about (a file, an address) and what went wrong there; a plugin package's Claude settings with a hook type skipped and its event; a GitHub branch skipped and why. */ \
  X(kWarningAboutFmt, "%s: %v", "%s：%v", "%s：%v") \
  X(kInstallGitHubBranchSkippedFmt, "github repo %s/%s@%s: %v", "GitHub 仓库 %s/%s@%s：%v", "GitHub 存放庫 %s/%s@%s：%v") \
  X(kInstallHostApprovalDeniedFmt, "host approval was denied: %v", "安装未获批准：%v", "安裝未獲核准：%v") \
  X(kInstallPluginBackupNotRemovedFmt, "plugin installed and persisted, but the previous package backup could not be removed: %v", "插件包已安装并保存，但无法删除先前插件包的备份：%v", "插件包已安裝並儲存，但無法刪除先前插件包的備份：%v") \
  X(kInstallSkillWithoutDescriptionFmt, "skill %q has no description frontmatter; it is installed but the skills index will use a placeholder", "skill %q 的前置信息中没有描述；它已安装，但 skills 索引将使用占位描述", "skill %q 的前置資訊中沒有描述；它已安裝，但 skills 索引將使用預留位置描述") \
  X(kPluginClaudeSkippedHookTypeFmt, "%s: skipped unsupported hook type %q for %s", "%s：跳过了不支持的 hooks 类型 %q（%s）", "%s：略過了不支援的 hooks 類型 %q（%s）") \
  /* The update check's and install's failures, as the updates page shows them; a cause the network, the signature or an address check gave goes inside as it was said. */ \
  X(kUpdateNoConfigRoot, "update check has no configuration root", "检查更新时没有配置目录", "檢查更新時沒有設定目錄") \
  X(kUpdateSelfInstallUnavailable, "this build cannot install an update by itself; download the new release from the download page", "这个版本不能自行安装更新；请从下载页面下载新版本", "這個版本不能自行安裝更新；請從下載頁面下載新版本") \
  X(kUpdateFetchManifestFmt, "update: fetch manifest: %w", "更新：获取版本清单：%w", "更新：取得版本清單：%w") \
  X(kUpdateFetchSignatureFmt, "update: fetch manifest signature: %w", "更新：获取版本清单的签名：%w", "更新：取得版本清單的簽章：%w") \
  X(kUpdateManifestSignatureFmt, "update: manifest signature verification: %w", "更新：验证版本清单的签名：%w", "更新：驗證版本清單的簽章：%w") \
  X(kUpdateManifestURLsFmt, "update: validate manifest URLs: %w", "更新：检查版本清单中的地址：%w", "更新：檢查版本清單中的網址：%w") \
  X(kUpdateSignatureInvalid, "update: signature verification failed", "更新：签名验证失败", "更新：簽章驗證失敗") \
  X(kUpdateManifestNoVersion, "manifest has no valid version", "版本清单没有有效的版本号", "版本清單沒有有效的版本號") \
  X(kUpdateUntrustedAssetFmt, "update: reject untrusted asset URL: %w", "更新：拒绝不可信的安装包地址：%w", "更新：拒絕不可信的安裝套件網址：%w") \
  X(kUpdateNoArtifactFmt, "no update artifact for %s", "没有适用于 %s 的更新包", "沒有適用於 %s 的更新套件") \
  X(kUpdateNotNewerFmt, "update: release %s is not newer than %s", "更新：版本 %s 并不比 %s 新", "更新：版本 %s 並不比 %s 新") \
  X(kUpdateCachedNotNewerFmt, "update: cached release %s is not newer than %s", "更新：已下载的版本 %s 并不比 %s 新", "更新：已下載的版本 %s 並不比 %s 新") \
  X(kUpdateCacheUnavailable, "Kestrune cache directory is unavailable", "Kestrune 的缓存目录不可用", "Kestrune 的快取目錄無法使用") \
  X(kUpdateCacheIncomplete, "update: cached metadata is incomplete", "更新：已下载更新的记录不完整", "更新：已下載更新的記錄不完整") \
  X(kUpdateCacheChannelFmt, "update: cached update is for %s channel, current channel is %s", "更新：已下载的更新属于 %s 渠道，当前渠道是 %s", "更新：已下載的更新屬於 %s 通道，目前通道是 %s") \
  X(kUpdateCachePlatformFmt, "update: cached update is for %s, current platform is %s", "更新：已下载的更新适用于 %s，当前平台是 %s", "更新：已下載的更新適用於 %s，目前平台是 %s") \
  X(kUpdateDigestMismatchFmt, "update: sha256 mismatch: got %s want %s", "更新：sha256 不一致：得到 %s，应为 %s", "更新：sha256 不一致：得到 %s，應為 %s") \
  X(kUpdatePartialAnswerFmt, "GET %s: partial answer %q does not continue at byte %d", "%s 的部分应答 %q 没有从第 %d 字节接着发送", "%s 的部分回應 %q 沒有從第 %d 位元組接著傳送") \
  X(kUpdateManualReason, "automatic updates are not available for this build; download the new release from the download page", "这个版本不能自动更新；请从下载页面下载新版本", "這個版本不能自動更新；請從下載頁面下載新版本") \
  /* A value of the wrong type in a JSON document the person wrote (base/json): what was wanted and what came, as kinds of value, at the document's key where one held it; in English the decoder's own words stay, so these English forms are never shown. The kinds fill the frames' places. */ \
  X(kErrJsonValueWantedFmt, "json: the value must be %s, not %s", "JSON 中的值应为%s，实际是%s", "JSON 中的值應為%s，實際是%s") \
  X(kErrJsonKeyWantedFmt, "json: %q must be %s, not %s", "JSON 中 %q 的值应为%s，实际是%s", "JSON 中 %q 的值應為%s，實際是%s") \
  X(kErrJsonNumberUnfitFmt, "json: the number must be %s in range", "JSON 中的数字应为范围内的%s", "JSON 中的數字應為範圍內的%s") \
  X(kErrJsonKeyNumberUnfitFmt, "json: the number at %q must be %s in range", "JSON 中 %q 的数字应为范围内的%s", "JSON 中 %q 的數字應為範圍內的%s") \
  X(kJsonKindObject, "an object", "对象", "物件") \
  X(kJsonKindList, "a list", "列表", "清單") \
  X(kJsonKindText, "a text", "文本", "文字") \
  X(kJsonKindNumber, "a number", "数字", "數字") \
  X(kJsonKindWholeNumber, "a whole number", "整数", "整數") \
  X(kJsonKindFlag, "true or false", "真假值（true 或 false）", "真假值（true 或 false）") \
  X(kJsonKindNull, "null", "空值（null）", "空值（null）") \
  /* A YAML front matter (skills, commands) that does not parse: where the reader stopped, counted in the whole file, in place of the library's sentence, which stays in the error's text for the log; a header or a member of the wrong kind, by the kinds above. */ \
  X(kErrYamlSyntaxAtFmt, "yaml: the front matter is not valid YAML (line %d, column %d)", "前置信息不是有效的 YAML（第 %d 行第 %d 列）", "前置資訊不是有效的 YAML（第 %d 行第 %d 欄）") \
  X(kErrYamlSyntax, "yaml: the front matter is not valid YAML", "前置信息不是有效的 YAML", "前置資訊不是有效的 YAML") \
  X(kErrYamlKeyWantedFmt, "yaml: %q must be %s, not %s", "前置信息中 %q 的值应为%s，实际是%s", "前置資訊中 %q 的值應為%s，實際是%s") \
  X(kErrYamlNotRecordFmt, "yaml: the front matter must be keys with values, not %s", "前置信息应为“键: 值”的形式，实际是%s", "前置資訊應為「鍵: 值」的形式，實際是%s") \
  X(kInstallSkillFrontmatterInvalidFmt, "skill frontmatter at %s is invalid YAML: %w", "skill 文件 %s 的前置信息无法读取：%w", "skill 檔案 %s 的前置資訊無法讀取：%w") \
  /* A member that no field of a record names, in a file the program reads back (CheckKnownFields): the frame said, the member's name as the file has it. */ \
  X(kErrUnknownFieldFmt, "json: unknown field %q", "json：未知字段 %q", "json：未知欄位 %q") \
  /* A server's answer that is no success, said by its number and, for the common ones, a few plain words; the status line stays in the error's text for the log. */ \
  X(kHTTPStatusFmt, "the server answered HTTP %d (%s)", "服务器答复 HTTP %d（%s）", "伺服器回覆 HTTP %d（%s）") \
  X(kHTTPStatusBareFmt, "the server answered HTTP %d", "服务器答复 HTTP %d", "伺服器回覆 HTTP %d") \
  X(kHTTPStatus400, "bad request", "请求有误", "請求有誤") \
  X(kHTTPStatus401, "sign-in required", "需要登录", "需要登入") \
  X(kHTTPStatus403, "access refused", "拒绝访问", "拒絕存取") \
  X(kHTTPStatus404, "not found", "未找到", "找不到") \
  X(kHTTPStatus408, "the request timed out", "请求超时", "請求逾時") \
  X(kHTTPStatus410, "no longer there", "已不存在", "已不存在") \
  X(kHTTPStatus429, "too many requests", "请求过多", "請求過多") \
  X(kHTTPStatus500, "server error", "服务器内部错误", "伺服器內部錯誤") \
  X(kHTTPStatus502, "bad gateway", "网关出错", "閘道出錯") \
  X(kHTTPStatus503, "service unavailable", "服务暂时不可用", "服務暫時無法使用") \
  X(kHTTPStatus504, "the gateway timed out", "网关超时", "閘道逾時") \
  /* The updater's answers that outgrow what it reads before verifying them; in English the request and its address stay as the log has them. */ \
  X(kUpdateAnswerTooLargeFmt, "the answer is larger than %d bytes", "服务器的答复超过 %d 字节", "伺服器的回覆超過 %d 位元組") \
  X(kUpdatePackageTooLargeFmt, "the package is larger than its %d bytes", "更新包超过了它应有的 %d 字节", "更新套件超過了它應有的 %d 位元組") \
  /* An answer whose body ended before its announced length: no transport's code says it. */ \
  X(kNetAnswerCutShort, "the answer broke off before its end", "服务器的答复中途中断了", "伺服器的回覆中途中斷了") \
  /* An install source whose answer broke off while it was read. */ \
  X(kInstallReadBodyFmt, "reading the answer failed: %v", "读取服务器的答复失败：%v", "讀取伺服器的回覆失敗：%v") \
  /* Why a program (git) that must be run from a trusted place could not be: said by the reason the search found, the name or path as the system has it; in English the search's own words stay. */ \
  X(kTrustedExecNotFoundFmt, "%s is not on the trusted search path", "在可信任的搜索路径中找不到 %s", "在可信任的搜尋路徑中找不到 %s") \
  X(kTrustedExecInsideRootFmt, "%s is found only inside the workspace or Kestrune's own folders, where no program is trusted", "只在工作区或 Kestrune 自己的文件夹中找到 %s，那里的程序不受信任", "只在工作區或 Kestrune 自己的資料夾中找到 %s，那裡的程式不受信任") \
  X(kTrustedExecNotExecutableFmt, "%s is not executable", "%s 不可执行", "%s 無法執行") \
  X(kTrustedExecNotFileFmt, "%s is not a file", "%s 不是文件", "%s 不是檔案") \
  X(kTrustedExecBrokenLinkFmt, "%s is a link that leads nowhere", "%s 是一个指向不存在位置的链接", "%s 是一個指向不存在位置的連結") \
  /* A network cause by its code (a resolver's, curl's, asio's), said in place of the library's words, which stay in the error's text for the log; in English the library's own words stay, so these English forms are never shown. */ \
  X(kNetCauseHostNotFound, "host not found", "找不到主机", "找不到主機") \
  X(kNetCauseConnectionRefused, "connection refused", "连接被拒绝", "連線遭到拒絕") \
  X(kNetCauseTimedOut, "timed out", "连接超时", "連線逾時") \
  X(kNetCauseTLSFailure, "TLS failure", "TLS 安全连接失败", "TLS 安全連線失敗") \
  X(kNetCauseLookupFailed, "name look-up failed", "域名解析失败", "網域名稱解析失敗") \
  X(kNetCauseClosedByPeer, "connection closed by the other end", "连接被对方关闭", "連線被對方關閉") \
  X(kNetCauseCertificateRejected, "the server's certificate is not trusted", "服务器的证书不受信任", "伺服器的憑證不受信任") \
  X(kNetCauseUnreachable, "host unreachable", "无法到达主机", "無法連到主機") \
  X(kNetCauseProxyNotFound, "proxy host not found", "找不到代理服务器", "找不到代理伺服器") \
  X(kNetCauseProxyRefused, "the proxy refused the connection", "代理服务器拒绝了连接", "代理伺服器拒絕了連線") \
  X(kNetCauseProxyAuthRefused, "the proxy refused the user name or password", "代理服务器拒绝了用户名或密码", "代理伺服器拒絕了使用者名稱或密碼") \
  X(kNetCauseOther, "network failure", "网络连接失败", "網路連線失敗") \
  X(kNetUpgradeRefusedFmt, "the server refused the connection upgrade (HTTP %d)", "服务器拒绝了连接升级（HTTP %d）", "伺服器拒絕了連線升級（HTTP %d）")
// clang-format on

namespace kestrune::i18n::text {

#define KESTRUNE_SHOWN_TEXT_ENTRY(name, en, zh, tw) inline constexpr Text name{#name, en, zh, tw};
KESTRUNE_SHOWN_TEXTS(KESTRUNE_SHOWN_TEXT_ENTRY)
#undef KESTRUNE_SHOWN_TEXT_ENTRY

#define KESTRUNE_SHOWN_TEXT_ITEM(name, en, zh, tw) name,
inline constexpr std::array kAll{KESTRUNE_SHOWN_TEXTS(KESTRUNE_SHOWN_TEXT_ITEM)};
#undef KESTRUNE_SHOWN_TEXT_ITEM

consteval bool EveryFormGiven() {
  for (const Text& t : kAll)
    if (t.en.empty() || t.zh.empty() || t.tw.empty()) return false;
  return true;
}
static_assert(EveryFormGiven(), "every shown text needs its English, Simplified and Traditional Chinese forms");

}  // namespace kestrune::i18n::text
