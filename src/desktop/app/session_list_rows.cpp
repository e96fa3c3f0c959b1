#include "desktop/app/session_list_rows.h"

#include <algorithm>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/config.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

using json::Omit;

constexpr auto kSessionListRowFields = json::Fields(
    json::Field{"path", &SessionListRow::path}, json::Field{"preview", &SessionListRow::preview},
    json::Field{"title", &SessionListRow::title, Omit::kEmpty}, json::Field{"turns", &SessionListRow::turns},
    json::Field{"createdAt", &SessionListRow::created_at},
    json::Field{"lastActivityAt", &SessionListRow::last_activity_at},
    json::Field{"modTime", &SessionListRow::mod_time},
    json::Field{"deletedAt", &SessionListRow::deleted_at, Omit::kZero},
    json::Field{"current", &SessionListRow::current}, json::Field{"open", &SessionListRow::open},
    json::Field{"scope", &SessionListRow::scope, Omit::kEmpty},
    json::Field{"workspaceRoot", &SessionListRow::workspace_root, Omit::kEmpty},
    json::Field{"topicId", &SessionListRow::topic_id, Omit::kEmpty},
    json::Field{"topicTitle", &SessionListRow::topic_title, Omit::kEmpty},
    json::Field{"kind", &SessionListRow::kind, Omit::kEmpty},
    json::Field{"channel", &SessionListRow::channel, Omit::kEmpty},
    json::Field{"channelLabel", &SessionListRow::channel_label, Omit::kEmpty},
    json::Field{"remoteId", &SessionListRow::remote_id, Omit::kEmpty},
    json::Field{"chatType", &SessionListRow::chat_type, Omit::kEmpty},
    json::Field{"userId", &SessionListRow::user_id, Omit::kEmpty},
    json::Field{"threadId", &SessionListRow::thread_id, Omit::kEmpty},
    json::Field{"sessionSource", &SessionListRow::session_source, Omit::kEmpty});
KESTRUNE_JSON_RECORD(SessionListRow, kSessionListRowFields, "SessionListRow")
KESTRUNE_WIRE_RECORD(SessionListRow, kSessionListRowFields, "SessionListRow");

SessionListRow SessionListRowFromInfo(const agent::SessionInfo& info, std::string title, bool current,
                                      bool open, int64_t deleted_at) {
  SessionListRow row;
  row.path = info.path;
  row.preview = info.preview;
  row.title = std::move(title);
  row.turns = info.turns;
  row.created_at = info.created_at.UnixMilli();
  row.last_activity_at = info.last_activity_at.UnixMilli();
  row.mod_time = row.last_activity_at;
  row.deleted_at = deleted_at;
  row.current = current;
  row.open = open;
  row.scope = info.scope;
  row.workspace_root = info.workspace_root;
  row.topic_id = info.topic_id;
  row.topic_title = info.topic_title;
  return row;
}

std::string BotSessionPathTarget(std::string_view session_id) {
  std::string_view id = strings::TrimSpace(session_id);
  if (id.empty()) return "";
  if (id.size() >= 5 && strings::ToLower(id.substr(0, 5)) == "path:")
    return std::string(strings::TrimSpace(id.substr(5)));
  if (strings::HasSuffix(id, ".jsonl") || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || strings::HasPrefix(id, "~"))
    return std::string(id);
  return "";
}

std::string ChannelDisplayName(std::string_view provider, std::string_view domain) {
  std::string_view p = strings::TrimSpace(provider);
  if (p == "qq") return "QQ";
  if (p == "feishu") return strings::EqualFold(strings::TrimSpace(domain), "lark") ? "Lark" : "Feishu";
  if (p == "weixin") return "WeChat";
  return std::string(p);
}

std::optional<ChannelSessionRoutes> ChannelSessionRoutesForDir(std::string_view dir,
                                                               std::string_view user_config_path) {
  if (strings::IsBlank(user_config_path)) return std::nullopt;
  const config::Config cfg = LoadDesktopConfigSnapshotOrDefault(std::string(user_config_path));
  ChannelSessionRoutes routes;
  for (const config::BotConnectionConfig& conn : cfg.bot.connections) {
    std::string channel = strings::Trimmed(conn.provider);
    if (channel.empty()) continue;
    std::string label = strings::Trimmed(conn.label);
    if (label.empty()) label = ChannelDisplayName(channel, conn.domain);
    for (const config::BotConnectionSessionMapping& m : conn.session_mappings) {
      if (strings::TrimSpace(m.session_source) != "auto") continue;
      std::string target = BotSessionPathTarget(m.session_id);
      if (target.empty()) continue;
      auto valid = ValidateSessionPath(dir, target);
      if (!valid) continue;
      std::string key = SessionRuntimeKey(valid->path);
      if (key.empty()) continue;
      routes[key] = ChannelSessionRoute{channel,
                                        label,
                                        strings::Trimmed(m.remote_id),
                                        strings::Trimmed(m.chat_type),
                                        strings::Trimmed(m.user_id),
                                        strings::Trimmed(m.thread_id),
                                        strings::Trimmed(m.session_source)};
    }
  }
  if (routes.empty()) return std::nullopt;
  return routes;
}

void ApplyChannelSessionRoute(SessionListRow& row, const ChannelSessionRoute& route) {
  row.kind = "channel";
  row.channel = route.channel;
  row.channel_label = route.channel_label;
  row.remote_id = route.remote_id;
  row.chat_type = route.chat_type;
  row.user_id = route.user_id;
  row.thread_id = route.thread_id;
  row.session_source = route.session_source;
}

void SortTrashedSessionRows(std::vector<SessionListRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const SessionListRow& a, const SessionListRow& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.last_activity_at > b.last_activity_at;
  });
}

}  // namespace kestrune::desktop
