// The chat commands: each acts at once on the chat session's state and answers in the
// chat, never entering the turn queue. Approving, answering and the approval mode
// need a role; with no roles configured nobody gets the admin one, and only a user
// listed by id may approve (an open bot would otherwise let anyone on the chat
// platform approve tool calls or turn approvals off).
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "bot/gateway.h"
#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"
#include "bot/project_index.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr const char* kCommandComponent = "bot_gateway";
constexpr const char* kRoleAdmin = "admin";
constexpr const char* kRoleApprover = "approver";

const std::vector<std::string>& CommandIDsOf(const PlatformIDs& ids, const Platform& platform) {
  static const std::vector<std::string> kNone;
  auto it = ids.find(platform);
  return it == ids.end() ? kNone : it->second;
}

std::string CommandSender(const InboundMessage& msg) {
  std::string sender = Trimmed(msg.operator_id);
  return sender.empty() ? Trimmed(msg.user_id) : sender;
}

// The words after the command word.
std::vector<std::string> CommandArgs(std::string_view text) {
  auto words = Fields(text);
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace

bool BotGateway::CheckCommandRole(const Platform& platform, std::string_view role, const InboundMessage& msg) const {
  const std::string sender = CommandSender(msg);
  if (sender.empty() || (role != kRoleAdmin && role != kRoleApprover)) return false;
  const auto admins = StringSet(CommandIDsOf(cfg_.allowlist.admins, platform));
  const auto approvers = StringSet(CommandIDsOf(cfg_.allowlist.approvers, platform));
  if (admins.empty() && approvers.empty()) {
    // Nobody was named: a user the allowlist names by id may answer their own
    // session's approvals; being let in by AllowAll gives no role.
    if (role != kRoleApprover || !cfg_.allowlist.enabled) return false;
    return StringSet(CommandIDsOf(cfg_.allowlist.users, platform)).contains(sender);
  }
  if (admins.contains(sender)) return true;
  return role == kRoleApprover && approvers.contains(sender);
}

bool BotGateway::RequireCommandRole(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                    std::string_view role, const InboundMessage& msg) {
  if (CheckCommandRole(msg.platform, role, msg)) return true;
  log::Info("bot command refused: missing role", {{"component", kCommandComponent}, {"platform", msg.platform},
                                                   {"role", role}, {"command", SlashCommandVerb(msg.text)}});
  (void)SendText(ctx, adapter, texts::Said(texts::kNoRole), msg);
  return false;
}

void BotGateway::LogRoleWarnings() const {
  for (const auto& platform : kKnownPlatforms) {
    auto enabled = cfg_.enabled.find(platform);
    if (enabled == cfg_.enabled.end() || !enabled->second) continue;
    if (StringSet(CommandIDsOf(cfg_.allowlist.admins, platform)).empty()) {
      log::Warn("bot roles: no admin configured; admin commands are refused",
                {{"component", kCommandComponent}, {"platform", platform}});
    }
    if (cfg_.allowlist.allow_all) {
      log::Warn("bot roles: allow_all admits every chat user; only named users may approve or run admin commands",
                {{"component", kCommandComponent}, {"platform", platform}});
    }
  }
}

void BotGateway::HandleSlashCommand(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                    const std::string& key, const InboundMessage& msg) {
  const std::string verb = SlashCommandVerb(msg.text);
  const auto reply = [&](const std::string& text) { (void)SendText(ctx, adapter, text, msg); };
  const auto admin = [&] { return RequireCommandRole(ctx, adapter, kRoleAdmin, msg); };
  if (verb == "/stop") {
    reply(StopCommand(key));
  } else if (verb == "/new" || verb == "/reset") {
    reply(NewSessionCommand(key, msg));
  } else if (verb == "/approve" || verb == "/deny") {
    const bool allow = verb == "/approve";
    const auto args = CommandArgs(msg.text);
    if (args.empty()) {
      reply(allow ? texts::Said(texts::kApproveUsage) : texts::Said(texts::kDenyUsage));
    } else if (RequireCommandRole(ctx, adapter, kRoleApprover, msg)) {
      reply(DecideCommand(key, args[0], allow));
    }
  } else if (verb == "/answer") {
    reply(AnswerCommand(key, msg.text));
  } else if (verb == "/yolo" || verb == "/mode") {
    if (admin()) reply(ModeCommandReply(key, msg));
  } else if (verb == "/queue") {
    reply(QueueCommandReply(key, msg));
  } else if (verb == "/projects") {
    if (admin()) reply(HandleProjectsCommand(*this, msg.text));
  } else if (verb == "/use") {
    if (admin()) reply(HandleUseProjectCommand(*this, key, msg.text));
  } else if (verb == "/sessions") {
    if (admin()) reply(HandleSessionsCommand(*this, msg.text));
  } else if (verb == "/attach") {
    if (admin()) reply(HandleAttachSessionCommand(*this, key, msg.text));
  } else if (verb == "/search") {
    if (admin()) reply(HandleProjectSearchCommand(*this, ctx, msg.text));
  } else if (verb == "/status") {
    reply(StatusText(key, msg));
  } else if (verb == "/help") {
    reply(texts::Said(texts::kHelp));
  }
}

std::string BotGateway::StopCommand(const std::string& key) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) cancel = it->second->cancel;
  }
  // The queue goes before the turn is cancelled: the cancelled turn's end hands the
  // next queued message over, so in the other order what the user stopped could run.
  sessions_.ForceRelease(key);
  if (cancel) cancel();
  return texts::Said(texts::kStopped);
}

std::string BotGateway::NewSessionCommand(const std::string& key, const InboundMessage& msg) {
  std::shared_ptr<ChatSession> ctrl;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      ctrl = it->second->ctrl;
      cancel = it->second->cancel;
    }
  }
  // As for /stop: the queue is dropped first, so the cancelled turn hands nothing over
  // to run in the old session.
  sessions_.ForceRelease(key);
  if (cancel) cancel();
  if (ctrl) {
    if (Error err = ctrl->NewSession()) {
      log::Warn("new session failed", {{"component", kCommandComponent}, {"session", ShortBotID(key)}, {"err", err}});
    }
    RememberSessionReady(ctrl, msg);
  }
  return texts::Said(texts::kNewSession);
}

std::string BotGateway::DecideCommand(const std::string& key, const std::string& id, bool allow) {
  std::shared_ptr<ChatSession> ctrl;
  if (auto state = FindSession(key)) ctrl = state->ctrl;
  if (!ctrl) return texts::Said(texts::kNoPendingApproval);
  const bool taken = ctrl->Approve(id, allow, false, false);
  ForgetPendingApproval(key, id);
  if (!taken) return texts::Said(texts::kNoPendingApproval);
  return allow ? texts::Said(texts::kApproved) : texts::Said(texts::kDenied);
}

std::string BotGateway::AnswerCommand(const std::string& key, std::string_view text) {
  const auto args = CommandArgs(text);
  if (args.size() < 2) return texts::Said(texts::kAnswerUsage);
  const std::string& id = args[0];
  const std::string answer = Trimmed(Join(std::vector<std::string>(args.begin() + 1, args.end()), " "));
  std::shared_ptr<ChatSession> ctrl;
  std::vector<event::AskQuestion> questions;
  {
    std::lock_guard lock(mu_);
    auto it = controllers_.find(key);
    if (it != controllers_.end()) {
      SessionState& s = *it->second;
      ctrl = s.ctrl;
      if (auto ask = s.pending_asks.find(id); ask != s.pending_asks.end()) {
        questions = std::move(ask->second.questions);
        s.pending_asks.erase(ask);
      }
      if (s.last_ask_id == id) s.last_ask_id = s.pending_asks.empty() ? "" : s.pending_asks.begin()->first;
    }
  }
  if (!ctrl || !ctrl->AnswerQuestion(id, ParseAskAnswers(questions, answer))) return texts::Said(texts::kNoSession);
  return texts::Said(texts::kAnswered);
}

std::string BotGateway::ModeCommandReply(const std::string& key, const InboundMessage& msg) {
  const ModeCommand cmd = ParseToolApprovalModeCommand(msg.text);
  if (!cmd.valid) return texts::Said(texts::kModeUsage);
  if (cmd.status) return ToolApprovalModeStatusText(key, msg);
  std::string text = ToolApprovalModeChangedText(cmd.mode);
  if (Error err = SetToolApprovalModeForMessage(key, cmd.mode, msg)) text += texts::Said(texts::kModeSaveFailed) + i18n::SaidCause(err);
  return text;
}

Error BotGateway::SetToolApprovalModeForMessage(const std::string& key, std::string_view mode,
                                                const InboundMessage& msg) {
  std::string m = NormalizeOptionalBotToolApprovalMode(mode);
  if (m.empty()) m = "ask";
  std::shared_ptr<ChatSession> ctrl;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      ctrl = it->second->ctrl;
      it->second->tool_approval_mode = m;
    }
    UpdateToolApprovalModeDefaultLocked(m, msg);
  }
  if (ctrl) {
    try {
      ctrl->SetToolApprovalMode(m);
    } catch (const std::exception& ex) {
      log::Warn("bot session mode switch failed", {{"component", kCommandComponent}, {"err", ex.what()}});
    }
  }
  if (cfg_.on_tool_approval_mode_change) return cfg_.on_tool_approval_mode_change(msg, m);
  return {};
}

void BotGateway::UpdateToolApprovalModeDefaultLocked(const std::string& mode, const InboundMessage& msg) {
  if (const std::string id = Trimmed(msg.connection_id); !id.empty()) {
    cfg_.connection_channels[id].tool_approval_mode = mode;
  } else if (!msg.platform.empty()) {
    cfg_.channels[msg.platform].tool_approval_mode = mode;
  } else {
    cfg_.tool_approval_mode = mode;
  }
}

std::string BotGateway::CurrentToolApprovalMode(const std::string& key, const InboundMessage& msg) const {
  std::shared_ptr<ChatSession> ctrl;
  if (auto state = FindSession(key)) ctrl = state->ctrl;
  const std::string mode = ctrl ? ctrl->ToolApprovalMode() : SessionProfileForMessage(msg).mode;
  const std::string normalized = NormalizeOptionalBotToolApprovalMode(mode);
  return normalized.empty() ? "ask" : normalized;
}

std::string BotGateway::ToolApprovalModeStatusText(const std::string& key, const InboundMessage& msg) const {
  return i18n::SayF(texts::kModeStatusFormat, ToolApprovalModeLabel(CurrentToolApprovalMode(key, msg)));
}

std::string BotGateway::QueueCommandReply(const std::string& key, const InboundMessage& msg) {
  const QueueCommand cmd = ParseQueueCommand(msg.text);
  if (!cmd.valid) return texts::Said(texts::kQueueUsage);
  if (cmd.status) return QueueStatusText(key, msg);
  if (cmd.reset) {
    sessions_.ClearQueueMode(key);
    return i18n::SayF(texts::kQueueResetFormat, QueueModeLabel(sessions_.QueueMode(key, cfg_.queue_mode)));
  }
  sessions_.SetQueueMode(key, cmd.mode);
  return i18n::SayF(texts::kQueueSetFormat, QueueModeLabel(cmd.mode));
}

std::string BotGateway::QueueStatusText(const std::string& key, const InboundMessage&) const {
  return i18n::SayF(texts::kQueueStatusFormat, QueueModeLabel(NormalizeQueueMode(sessions_.QueueMode(key, cfg_.queue_mode))),
                 sessions_.PendingCount(key), cfg_.queue_cap, QueueDropLabel(NormalizeQueueDrop(cfg_.queue_drop)));
}

std::string BotGateway::AdapterHealthSummaryText() const {
  std::string health;
  for (const auto& h : AdapterHealth()) {
    if (!health.empty()) health += ", ";
    const std::string id = IsBlank(h.id) ? h.platform : Trimmed(h.id);
    const std::string status = IsBlank(h.status) ? "unknown" : Trimmed(h.status);
    health += id + "=" + status;
  }
  return health.empty() ? texts::Said(texts::kHealthNone) : health;
}

std::string BotGateway::StatusText(const std::string& key, const InboundMessage& msg) const {
  int64_t held = 0;
  {
    std::lock_guard lock(mu_);
    held = static_cast<int64_t>(controllers_.size());
  }
  return i18n::SayF(texts::kStatusFormat, sessions_.ActiveCount(), held,
                 ToolApprovalModeLabel(CurrentToolApprovalMode(key, msg)),
                 QueueModeLabel(NormalizeQueueMode(sessions_.QueueMode(key, cfg_.queue_mode))),
                 sessions_.PendingCount(key), AdapterHealthSummaryText());
}

BotIndexSource BotGateway::IndexSource() const {
  BotIndexSource src;
  std::vector<std::pair<std::string, std::shared_ptr<ChatSession>>> ask_root;
  {
    std::lock_guard lock(mu_);
    src.workspace_root = cfg_.workspace_root;
    src.channels = cfg_.channels;
    src.connection_channels = cfg_.connection_channels;
    src.routes = cfg_.routes;
    for (const auto& [key, state] : controllers_) {
      if (!IsBlank(state->workspace_root)) {
        src.active.emplace_back(key, state->workspace_root);
      } else if (state->ctrl) {
        ask_root.emplace_back(key, state->ctrl);
      }
    }
    for (const auto& [key, ov] : session_overrides_) src.overrides.emplace_back(key, ov.channel.workspace_root);
  }
  // Asked with mu_ released: a controller that is reporting an approval into this
  // gateway right now holds its own lock while it waits for mu_.
  for (const auto& [key, ctrl] : ask_root) {
    try {
      src.active.emplace_back(key, ctrl->WorkspaceRoot());
    } catch (const std::exception&) {
      // A session that cannot say where it works adds no project.
    }
  }
  return src;
}

}  // namespace kestrune::bot
