// The Traditional Chinese texts of the catalogue.
#include "i18n/catalogue.h"

namespace kestrune::i18n::detail {

// Sets the same fields in the same order as EnglishTexts, which makes the two easy to compare side
// by side. It starts from the unread texts and not from the English ones, so a field added there
// and forgotten here shows its unread text, not English.
Messages TraditionalChineseTexts() {
  Messages m = UnreadTexts();
  m.TurnCancelled = "已取消 — 回到提示符";
  m.ProjectConfigDisplayName = "專案設定";
  m.UserConfigDisplayName = "全域設定";
  m.PermissionSavedFmt = "授權已儲存到 %s：%s";
  // The place now stands in the middle of the sentence, but it is still the first argument. The
  // placeholders carry no position numbers, so a translation has to be worded around the order the
  // caller uses.
  m.PermissionAlreadyAllowedFmt = "授權已由 %s 中的規則覆蓋：%s";
  m.PermissionSaveFailedFmt = "儲存授權 %s 失敗：%v";
  m.MCPReadOnlyTrustSavedFmt = "MCP 唯讀信任已儲存到 %s：%s/%s";
  m.MCPReadOnlyTrustAlreadyFmt = "MCP 唯讀信任已儲存在 %s：%s/%s";
  // As in English, the pair comes first and the error last, with no place named.
  m.MCPReadOnlyTrustFailedFmt = "儲存 MCP 唯讀信任 %s/%s 失敗：%v";
  m.PlanModeReadOnlyCommandTrustSavedFmt = "計劃模式唯讀命令信任已儲存到 %s：%s";
  m.PlanModeReadOnlyCommandTrustAlreadyFmt = "計劃模式唯讀命令信任已儲存在 %s：%s";
  m.PlanModeReadOnlyCommandTrustFailedFmt = "儲存計劃模式唯讀命令信任 %s 失敗：%v";
  // The exclamation mark and the example command stay in ASCII because they are typed as shown.
  // The punctuation around them is full-width.
  m.ShellExecEmpty = "用法：!<命令>  （例如 !ls -la）";
  m.ShellExecFailedFmt = "Shell 命令執行失敗：%v";
  m.ShellExecTimeoutFmt = "Shell 命令逾時（>%s）";
  // Worded by effect, not word for word: the context is emptied and the history saved, while the
  // next command discards the context.
  m.CmdNew = "清空上下文並儲存歷史";
  m.CmdClear = "丟棄當前上下文";
  m.CmdCompact = "壓縮上下文";
  m.CmdModel = "切換模型";
  m.CmdMemory = "檢視記憶檔案";
  m.CmdGoal = "設定或清除當前目標";
  m.CmdRemember = "儲存一條記憶";
  m.CmdMcp = "MCP 伺服器";
  m.CmdHooks = "管理 hooks";
  m.CmdPlugins = "管理插件包";
  m.CmdTheme = "切換 CLI 主題";
  m.CmdSkill = "管理 skills";
  m.CmdReloadCmd = "重載自定義命令";
  m.CmdEffort = "設定推理強度";
  m.ArgSkillShow = "檢視 skill 內容";
  m.ArgSkillNew = "新建一個 skill";
  m.ArgSkillPaths = "顯示發現路徑";
  m.ArgMcpAdd = "連線一個伺服器";
  m.ArgMcpRemove = "斷開一個伺服器";
  m.ArgMcpConnected = "已連線";
  m.ArgHooksList = "列出生效的 hooks";
  m.ArgHooksTrust = "信任本專案的 hooks";
  m.ArgModelCurrent = "當前";
  m.ArgEffortAuto = "使用模型預設值";
  m.ArgEffortLow = "較輕推理";
  m.ArgEffortMedium = "均衡推理";
  m.ArgEffortHigh = "較深推理";
  m.ArgEffortXHigh = "超高推理";
  m.ArgEffortMax = "最高推理";
  m.ArgSkillEnable = "啟用一個已停用的 skill";
  m.ArgSkillDisable = "停用一個已啟用的 skill";
  m.ArgGoalResearch = "強制使用持久的自動研究狀態";
  m.ArgGoalSimple = "強制使用輕量目標";
  m.ArgGoalStatus = "顯示當前目標";
  m.ArgGoalClear = "停止目標模式";
  m.ArgLanguageAuto = "從 KESTRUNE_LANG / 系統 locale 自動偵測";
  // Same spelling as in the English catalogue, as is the next one: a language is listed under its
  // own name.
  m.ArgLanguageEn = "English";
  m.ArgLanguageZh = "中文";
  m.ListModelsHeaderFmt = "模型（當前：%s）";
  m.ListModelsHint = "用底部的模型切換器，或輸入 /model <provider/model>";
  m.ListMemoryHeader = "記憶檔案";
  m.ListMemorySaved = "儲存的記憶";
  m.ListMemoryArchived = "歸檔的記憶";
  // The command and its slash stay as typed, and only the placeholder in angle brackets is
  // translated.
  m.ListMemoryNone = "暫無記憶 — 用 “/remember <內容>” 新增，或執行 /init 生成 AGENTS.md";
  m.ListSkillsHeaderFmt = "skills（%d 個）";
  m.ListSkillsNone = "暫無 skill — 呼叫內建的（如 /init），或用 install_skill 建立一個";
  m.ListHooksHeaderFmt = "hooks（生效 %d 個）";
  // The first piece ends in a blank that separates the Chinese words from settings.json once the
  // literals are joined.
  m.ListHooksNone =
      "無生效 hooks — 在 .kestrune/settings.json（專案，需信任後）或 Kestrune 設定目錄的 "
      "settings.json（全域）設定";
  m.ListMcpHeader = "MCP 伺服器";
  m.ListMcpNone = "未連線 MCP 伺服器 — 在 kestrune.toml（[[plugins]]）或專案 .mcp.json 中新增";
  m.GoalEmpty = "目標：無 — 用 /goal <目標> 設定";
  m.GoalCurrentFmt = "目標：%s";
  m.GoalSetFmt = "目標已設定 → %s";
  m.GoalCleared = "目標已清除";
  // Status codes are written into these texts as in English, so they take no arguments and must
  // keep the same numbers.
  m.ProviderErrBadRequest = "請求格式錯誤 (HTTP 400)：請求體被拒絕，通常是程式缺陷。若持續出現請回報。";
  m.ProviderErrAuth = "認證資訊缺失。請檢查 Kestrune 連線設定後重試。";
  m.ProviderErrAuthRejected = "暫時無法驗證認證資訊。請檢查 Kestrune 連線設定，或稍後重試。";
  m.ProviderErrInsufficientBalance = "餘額不足 (HTTP 402)：帳戶餘額不足，請前往儲值後重試。";
  m.ProviderErrUnprocessable = "參數錯誤 (HTTP 422)：某個請求參數被拒絕，通常是程式缺陷。若持續出現請回報。";
  m.ProviderErrRateLimited =
      "請求速率達到上限 (HTTP 429)：請求過於頻繁 (TPM/RPM)。已退避重試，請放慢速率或稍後再試。";
  m.ProviderErrServer = "伺服器故障 (HTTP 500)：服務端內部錯誤。已退避重試；若持續失敗請稍後再試。";
  m.ProviderErrServerBusy = "伺服器繁忙 (HTTP 503)：服務端負載過高。已退避重試，請稍後再試。";
  m.ProviderErrStreamInterrupted = "模型回應意外中斷，已保留目前內容。你可以重試或讓 Kestrune 繼續。";
  m.ProviderErrConnection =
      "模型服務連線逾時。系統已自動重試，但暫未恢復。請檢查網路後重試，或讓 Kestrune 繼續。";
  m.ProviderErrUnknown = "Kestrune 暫時無法完成此請求。請重試；若問題持續出現，可開啟本機診斷。";
  m.ProviderErrNoKeyFmt = "%s：未設定金鑰 — 設定 › 模型";
  // Name first, then status, as in English; the status must stay an integer placeholder.
  m.ProviderErrKeyRefusedFmt = "%s：服務拒絕了金鑰（HTTP %d）— 請在 設定 › 模型 中檢查或更換";
  m.ProviderErrKeyAskedFmt = "%s：服務需要金鑰（HTTP %d），但尚未設定 — 設定 › 模型";
  m.ProviderErrUnresolvedFmt = "%s：無法解析服務位址 — 請在 設定 › 模型 中檢查";
  m.ProviderErrRefusedFmt = "%s：服務位址無人回應（連線被拒）— 請啟動服務，或在 設定 › 模型 中檢查位址";
  m.ProviderErrModelNotFoundFmt = "%s：服務沒有提供這個模型 — 請在 設定 › 模型 中選擇它列出的模型";
  m.RetryAfterServerFmt = "%s 伺服器出錯（HTTP %d）";
  m.RetryAfterRateLimitFmt = "%s 正在限制請求頻率（HTTP 429）";
  m.RetryAfterStatusFmt = "%s 回傳 HTTP %d";
  m.RetryAfterKeyFmt = "%s 拒絕了金鑰（HTTP %d）";
  // The name sits inside the sentence here and at the start in its neighbours, which makes no
  // difference to the caller as it is the single argument.
  m.RetryAfterConnectionFmt = "與 %s 的連線中斷";
  m.RetryAfterTimeoutFmt = "%s 未及時回應";
  m.RetryAfterOtherFmt = "向 %s 的請求失敗";
  m.RetryAfterStreamBroke = "回答中途中斷";
  m.CmdProvider = "切換供應商";
  m.ProviderListHeader = "供應商（/provider <名稱> 切換）";
  // The quotes come from %q, so no Chinese quotation marks are added around it.
  m.ProviderUnknownFmt = "未知供應商 %q";
  m.ProviderNoModelsFmt = "供應商 %s 沒有已配置的模型";
  // list, approve and refuse are words the program reads, so they stay in English.
  m.BotPairingUsage = "用法：kestrune bot pairing list | approve <配對碼> | refuse <配對碼>";
  m.BotPairingNoneWaiting = "沒有等待核准的配對請求。";
  // Five strings as in English, the fourth again directly behind the third and bringing its own
  // separator. The last one stands before the verb, so the text for "never" below reads as 永不 過期.
  m.BotPairingRowFmt = "%s  %s 使用者 %s%s，%s 過期";
  m.BotPairingNeverExpires = "永不";
  m.BotPairingApprovedFmt = "已核准：%s 使用者 %s 現在可以與機器人對話。";
  m.BotPairingRefusedFmt = "已拒絕：%s 使用者 %s 的請求已刪除。";
  m.BotPairingRunningNote = "如果 Kestrune 正在執行，機器人重新啟動後才會放行：在機器人設定頁儲存一次，或重新啟動 Kestrune。";
  m.BotPairingFailedFmt = "未完成：%s";
  // These fill the platform placeholder in the pairing texts: "微信" and "42" in the approval give
  // 已核准：微信 使用者 42, and the rest of the sentence.
  m.BotPlatformQQ = "QQ";
  m.BotPlatformFeishu = "飛書/Lark";
  m.BotPlatformWeixin = "微信";
  return m;
}

}  // namespace kestrune::i18n::detail
