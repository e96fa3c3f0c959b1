// The Simplified Chinese texts of the catalogue.
#include "i18n/catalogue.h"

namespace kestrune::i18n::detail {

// Starts from UnreadTexts() and overwrites the fields that have a Simplified Chinese text, so a
// field without an assignment here keeps the value UnreadTexts() gave it and a forgotten one
// raises no error. SimplifiedChinese() calls this once and keeps the result for the whole process.
Messages SimplifiedChineseTexts() {
  Messages m = UnreadTexts();
  m.TurnCancelled = "已取消 — 回到提示符";
  m.ProjectConfigDisplayName = "项目配置";
  m.UserConfigDisplayName = "全局设置";
  // Sprintf fills the placeholders in order, and callers pass the same arguments whichever
  // language is active. A translation must therefore keep the order: here the place comes first,
  // then what was allowed.
  m.PermissionSavedFmt = "授权已保存到 %s：%s";
  m.PermissionAlreadyAllowedFmt = "授权已由 %s 中的规则覆盖：%s";
  // Unlike the two texts above, this one begins with what was to be allowed and ends with the
  // error; no place is named.
  m.PermissionSaveFailedFmt = "保存授权 %s 失败：%v";
  m.MCPReadOnlyTrustSavedFmt = "MCP 只读信任已保存到 %s：%s/%s";
  m.MCPReadOnlyTrustAlreadyFmt = "MCP 只读信任已保存在 %s：%s/%s";
  // The two names joined by the slash come first here and the error last, while the two texts
  // above start with the place.
  m.MCPReadOnlyTrustFailedFmt = "保存 MCP 只读信任 %s/%s 失败：%v";
  m.PlanModeReadOnlyCommandTrustSavedFmt = "计划模式只读命令信任已保存到 %s：%s";
  m.PlanModeReadOnlyCommandTrustAlreadyFmt = "计划模式只读命令信任已保存在 %s：%s";
  m.PlanModeReadOnlyCommandTrustFailedFmt = "保存计划模式只读命令信任 %s 失败：%v";
  m.ShellExecEmpty = "用法：!<命令>  （例如 !ls -la）";
  m.ShellExecFailedFmt = "Shell 命令执行失败：%v";
  m.ShellExecTimeoutFmt = "Shell 命令超时（>%s）";
  m.CmdNew = "开启新会话并保存历史";
  m.CmdClear = "丢弃当前上下文";
  m.CmdCompact = "压缩上下文";
  m.CmdModel = "切换模型";
  m.CmdMemory = "查看记忆文件";
  m.CmdGoal = "设置或清除当前目标";
  m.CmdRemember = "保存一条记忆";
  m.CmdMcp = "MCP 服务器";
  // The word "hooks" stays untranslated in each text about them, because
  // TermsReadAlikeInEveryChineseText looks for it wherever the English text in its table contains
  // "hook".
  m.CmdHooks = "管理 hooks";
  m.CmdPlugins = "管理插件包";
  m.CmdTheme = "切换 CLI 主题";
  m.CmdSkill = "管理 skills";
  m.CmdReloadCmd = "重载自定义命令";
  m.CmdEffort = "设置推理强度";
  m.ArgSkillShow = "查看 skill 内容";
  m.ArgSkillNew = "新建一个 skill";
  m.ArgSkillPaths = "显示发现路径";
  m.ArgMcpAdd = "连接一个服务器";
  m.ArgMcpRemove = "断开一个服务器";
  m.ArgMcpConnected = "已连接";
  m.ArgHooksList = "列出生效的 hooks";
  m.ArgHooksTrust = "信任本项目的 hooks";
  m.ArgModelCurrent = "当前";
  m.ArgEffortAuto = "使用模型默认值";
  m.ArgEffortLow = "较轻推理";
  m.ArgEffortMedium = "均衡推理";
  m.ArgEffortHigh = "较深推理";
  m.ArgEffortXHigh = "超高推理";
  m.ArgEffortMax = "最高推理";
  m.ArgSkillEnable = "启用一个已停用的 skill";
  m.ArgSkillDisable = "停用一个已启用的 skill";
  m.ArgGoalResearch = "强制使用持久的自动研究状态";
  m.ArgGoalSimple = "强制使用轻量目标";
  m.ArgGoalStatus = "显示当前目标";
  m.ArgGoalClear = "停止目标模式";
  m.ArgLanguageAuto = "从 KESTRUNE_LANG / 系统 locale 自动检测";
  m.ArgLanguageEn = "English";
  // Each language is named in itself, so that a reader who cannot read the active one still finds
  // their own.
  m.ArgLanguageZh = "中文";
  m.ListModelsHeaderFmt = "模型（当前：%s）";
  m.ListModelsHint = "用底部的模型切换器，或输入 /model <provider/model>";
  m.ListMemoryHeader = "记忆文件";
  m.ListMemorySaved = "保存的记忆";
  m.ListMemoryArchived = "归档的记忆";
  m.ListMemoryNone = "暂无记忆 — 用 “/remember <内容>” 添加，或运行 /init 生成 AGENTS.md";
  m.ListSkillsHeaderFmt = "skills（%d 个）";
  m.ListSkillsNone = "暂无 skill — 调用内置的（如 /init），或用 install_skill 创建一个";
  m.ListHooksHeaderFmt = "hooks（生效 %d 个）";
  m.ListHooksNone =
      "无生效 hooks — 在 .kestrune/settings.json（项目，需信任后）或 Kestrune 配置目录的 "
      "settings.json（全局）配置";
  m.ListMcpHeader = "MCP 服务器";
  m.ListMcpNone = "未连接 MCP 服务器 — 在 kestrune.toml（[[plugins]]）或项目 .mcp.json 中添加";
  m.GoalEmpty = "目标：无 — 用 /goal <目标> 设置";
  m.GoalCurrentFmt = "目标：%s";
  m.GoalSetFmt = "目标已设置 → %s";
  m.GoalCleared = "目标已清除";
  m.ProviderErrBadRequest = "请求格式错误 (HTTP 400)：请求体被拒绝，通常是程序缺陷。若持续出现请反馈。";
  // ProviderStatusMessage() returns this text for both 401 and 403, which is why it names no
  // status, while the texts for 400, 402, 422, 429, 500 and 503 each name theirs.
  m.ProviderErrAuth = "认证信息缺失。请检查 Kestrune 连接设置后重试。";
  m.ProviderErrAuthRejected = "暂时无法验证认证信息。请检查 Kestrune 连接设置，或稍后重试。";
  m.ProviderErrInsufficientBalance = "余额不足 (HTTP 402)：账户余额不足，请前往充值后重试。";
  m.ProviderErrUnprocessable = "参数错误 (HTTP 422)：某个请求参数被拒绝，通常是程序缺陷。若持续出现请反馈。";
  m.ProviderErrRateLimited =
      "请求速率达到上限 (HTTP 429)：请求过于频繁 (TPM/RPM)。已退避重试，请放慢速率或稍后再试。";
  m.ProviderErrServer = "服务器故障 (HTTP 500)：服务端内部错误。已退避重试；若持续失败请稍后再试。";
  m.ProviderErrServerBusy = "服务器繁忙 (HTTP 503)：服务端负载过高。已退避重试，请稍后再试。";
  m.ProviderErrStreamInterrupted = "模型响应意外中断，已保留当前内容。你可以重试或让 Kestrune 继续。";
  m.ProviderErrConnection =
      "模型服务连接超时。系统已自动重试，但暂未恢复。请检查网络后重试，或让 Kestrune 继续。";
  m.ProviderErrUnknown = "Kestrune 暂时无法完成此请求。请重试；若问题持续出现，可打开本机诊断。";
  m.ProviderErrNoKeyFmt = "%s：未设置密钥 — 设置 › 模型";
  m.ProviderErrKeyRefusedFmt = "%s：服务拒绝了密钥（HTTP %d）— 请在 设置 › 模型 中检查或更换";
  m.ProviderErrKeyAskedFmt = "%s：服务需要密钥（HTTP %d），但尚未设置 — 设置 › 模型";
  m.ProviderErrUnresolvedFmt = "%s：无法解析服务地址 — 请在 设置 › 模型 中检查";
  m.ProviderErrRefusedFmt = "%s：服务地址无人应答（连接被拒绝）— 请启动服务，或在 设置 › 模型 中检查地址";
  m.ProviderErrModelNotFoundFmt = "%s：服务没有提供这个模型 — 请在 设置 › 模型 中选择它列出的模型";
  // The texts from here to RetryAfterStreamBroke are clauses without a closing full stop, since
  // they continue a line that has already begun.
  m.RetryAfterServerFmt = "%s 服务端出错（HTTP %d）";
  // The status is part of the text, so the provider is the only argument; RetryAfterStatusFmt
  // below takes the number as well.
  m.RetryAfterRateLimitFmt = "%s 正在限制请求频率（HTTP 429）";
  m.RetryAfterStatusFmt = "%s 返回 HTTP %d";
  m.RetryAfterKeyFmt = "%s 拒绝了密钥（HTTP %d）";
  m.RetryAfterConnectionFmt = "与 %s 的连接中断";
  m.RetryAfterTimeoutFmt = "%s 未及时响应";
  m.RetryAfterOtherFmt = "向 %s 的请求失败";
  m.RetryAfterStreamBroke = "回答中途中断";
  m.CmdProvider = "切换供应商";
  m.ProviderListHeader = "供应商（/provider <名称> 切换）";
  // %q puts the name in quotes, which keeps a stray blank in what was typed visible.
  m.ProviderUnknownFmt = "未知供应商 %q";
  m.ProviderNoModelsFmt = "供应商 %s 没有已配置的模型";
  // list, approve and refuse are typed as they stand and must not be translated; the words in
  // angle brackets may be.
  m.BotPairingUsage = "用法：kestrune bot pairing list | approve <配对码> | refuse <配对码>";
  m.BotPairingNoneWaiting = "没有等待批准的配对请求。";
  // Five strings. The third and fourth touch, so the fourth has to bring its own separator or be
  // empty. With BotPairingNeverExpires as the fifth, the row ends in "永不 过期".
  m.BotPairingRowFmt = "%s  %s 用户 %s%s，%s 过期";
  m.BotPairingNeverExpires = "永不";
  m.BotPairingApprovedFmt = "已批准：%s 用户 %s 现在可以与机器人对话。";
  m.BotPairingRefusedFmt = "已拒绝：%s 用户 %s 的请求已删除。";
  m.BotPairingRunningNote = "如果 Kestrune 正在运行，机器人重新启动后才会放行：在机器人设置页保存一次，或重新启动 Kestrune。";
  m.BotPairingFailedFmt = "未完成：%s";
  m.BotPlatformQQ = "QQ";
  m.BotPlatformFeishu = "飞书/Lark";
  m.BotPlatformWeixin = "微信";
  return m;
}

}  // namespace kestrune::i18n::detail
