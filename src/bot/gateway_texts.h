// The fixed texts the chat commands and the project and session index send to chats.
// Chats show them verbatim and people learn them, so they live in one place and the
// tests hold them as golden texts; the format texts are filled with Sprintf.
#pragma once

namespace kestrune::bot::texts {

inline constexpr const char* kNoRole = "抱歉，你没有执行此 bot 命令的权限。";

inline constexpr const char* kStopped = "已停止当前任务。";
inline constexpr const char* kNewSession = "已开始新会话。";

inline constexpr const char* kApproveUsage = "用法: /approve <id>";
inline constexpr const char* kDenyUsage = "用法: /deny <id>";
inline constexpr const char* kApproved = "已批准。";
inline constexpr const char* kDenied = "已拒绝。";
inline constexpr const char* kNoPendingApproval = "没有找到当前会话中的待审批操作，请重新触发一次操作。";

inline constexpr const char* kAnswerUsage = "用法: /answer <id> <选项或 q1=选项;q2=选项>";
inline constexpr const char* kAnswered = "已提交回答。";
inline constexpr const char* kNoSession = "没有找到当前会话。";

inline constexpr const char* kHelp =
    "可用命令:\n"
    "/stop - 停止当前任务\n"
    "/new - 开始新会话\n"
    "/reset - 重置会话\n"
    "/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n"
    "/answer <id> <选项> - 回答 ask 问题\n"
    "/yolo on|off|auto|status - 切换或查看工具审批模式\n"
    "/mode yolo|ask|auto - 切换工具审批模式\n"
    "/queue steer|followup|collect|interrupt|status - 切换或查看队列模式\n"
    "/projects [关键词] - 查看可切换项目索引\n"
    "/use project <id|名称> - 将当前远端会话切到某个项目\n"
    "/sessions search <关键词> - 搜索可 attach 的历史会话\n"
    "/attach session <id|关键词> - 绑定当前远端会话到已有历史会话\n"
    "/search all <关键词> - 跨已索引项目检索文件内容\n"
    "/status - 查看状态\n"
    "/help - 显示帮助";

// Filled with: active turns, held sessions, mode label, queue mode label, the chat's
// queued messages, connection health.
inline constexpr const char* kStatusFormat =
    "活跃任务数: %d\n保留会话数: %d\n工具审批模式: %s\n队列模式: %s\n当前会话排队: %d\n连接健康: %s";
inline constexpr const char* kHealthNone = "未启动";

// Tool approval mode.
inline constexpr const char* kModeUsage = "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto";
inline constexpr const char* kModeStatusFormat = "当前工具审批模式：%s\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto";
inline constexpr const char* kModeAuto = "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。";
inline constexpr const char* kModeYolo = "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。";
inline constexpr const char* kModeAsk = "已切回询问模式：工具执行前会请求确认。";
inline constexpr const char* kModeSaveFailed = "\n当前会话已生效，但保存到设置失败：";
inline constexpr const char* kLabelAsk = "询问";
inline constexpr const char* kLabelAuto = "自动";
inline constexpr const char* kLabelYolo = "YOLO";

// Queue mode.
inline constexpr const char* kQueueUsage = "用法: /queue steer|followup|collect|interrupt|status|default";
// Filled with: the chat's mode label, its queued messages, the cap, the drop label.
inline constexpr const char* kQueueStatusFormat =
    "当前队列模式：%s\n当前会话排队: %d\n全局上限: %d\n溢出策略: %s\n用法：/queue steer|followup|collect|interrupt|status|default";
inline constexpr const char* kQueueResetFormat = "已恢复默认队列模式：%s。";
inline constexpr const char* kQueueSetFormat = "已切换队列模式：%s。";
inline constexpr const char* kQueueSteer = "即时补充";
inline constexpr const char* kQueueCollect = "合并收集";
inline constexpr const char* kQueueFollowup = "逐条跟进";
inline constexpr const char* kQueueInterrupt = "打断重跑";
inline constexpr const char* kDropSummarize = "压缩摘要";
inline constexpr const char* kDropNew = "拒绝新消息";
inline constexpr const char* kDropOld = "丢弃最早消息";

// Project index.
inline constexpr const char* kNoProjectMatch = "没有匹配的项目。";
inline constexpr const char* kNoProjects = "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。";
inline constexpr const char* kProjectsHeadFormat = "项目索引（%d/%d）：";
inline constexpr const char* kProjectLineFormat = "\n%s %s — %s";
inline constexpr const char* kProjectSourcesFormat = "\n  来源: %s";
inline constexpr const char* kMoreResultsFormat = "\n还有 %d 个结果，请加关键词缩小范围。";

// Session index.
inline constexpr const char* kNoSessionMatch = "没有匹配的会话。";
inline constexpr const char* kNoSessions = "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。";
inline constexpr const char* kSessionsHeadFormat = "会话索引（%d/%d）：";
inline constexpr const char* kSessionLineFormat = "\n%s %s";
inline constexpr const char* kSessionTitleFormat = " · %s";
inline constexpr const char* kSessionPreviewFormat = "\n  预览: %s";
inline constexpr const char* kSessionFileFormat = "\n  文件: %s";
inline constexpr const char* kSessionTargetFormat = "\n  目标: %s";
inline constexpr const char* kSessionRemoteFormat = "\n  远端: %s %s";

// Cross-project search.
inline constexpr const char* kNoSearchHits = "没有跨项目命中。";
inline constexpr const char* kSearchHeadFormat = "跨项目检索结果（%d/%d）：";
inline constexpr const char* kSearchLineFormat = "\n- %s %s:%d: %s";
inline constexpr const char* kMoreHitsFormat = "\n还有 %d 条命中，请加关键词缩小范围。";
inline constexpr const char* kSearchQueryTooShort = "检索词至少需要 2 个字符";
inline constexpr const char* kSearchNoRoots = "没有可检索的项目目录";
inline constexpr const char* kSearchUsage = "用法: /search all <关键词>";
inline constexpr const char* kSearchFailed = "检索失败：";

// Project switch.
inline constexpr const char* kUseUsage = "用法: /use project <项目 id|名称|路径>，或 /use project default 恢复默认路由。";
inline constexpr const char* kUseReset = "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。";
inline constexpr const char* kUseDoneFormat = "已将当前远端会话切到项目 %s %s。\n下一条消息将在 %s 中运行。";
inline constexpr const char* kUseNoMatch = "没有匹配的项目。可先用 /projects 查看当前索引。";
inline constexpr const char* kUseSeveral = "匹配到多个项目，请使用项目 id：\n";

// Session attach.
inline constexpr const char* kAttachUsage = "用法: /attach session <会话 id|关键词|path:...>";
inline constexpr const char* kAttachNoPath = "这个会话没有可恢复的 path: transcript，暂时不能 attach。";
inline constexpr const char* kAttachMissing = "会话文件不可用或已被移动：";
inline constexpr const char* kAttachDoneFormat = "已 attach 到会话 %s（%s）。\n下一条消息会从 %s 继续。";
inline constexpr const char* kAttachNoMatch = "没有匹配的会话。可先用 /sessions search <关键词> 查看当前索引。";
inline constexpr const char* kAttachSeveral = "匹配到多个会话，请使用会话 id：\n";

}  // namespace kestrune::bot::texts
