// The rows of the page's session list and trash list: one per session file, with its
// title, topic, whether a tab shows it, and, for the session of a chat-bot
// conversation, the chat it serves (a "channel" session). Rows are rebuilt on every
// call; nothing here is cached.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/session_list.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

// One row as the page receives it. Named apart from the store's session path helper.
struct SessionListRow {
  std::string path;
  std::string preview;
  std::string title;
  int64_t turns = 0;
  int64_t created_at = 0;        // Unix milliseconds
  int64_t last_activity_at = 0;  // Unix milliseconds
  int64_t mod_time = 0;          // always last_activity_at
  int64_t deleted_at = 0;        // Unix milliseconds; 0 outside the trash
  bool current = false;
  bool open = false;
  std::string scope;
  std::string workspace_root;
  std::string topic_id;
  std::string topic_title;
  std::string kind;  // "channel" for a chat-bot session
  std::string channel;
  std::string channel_label;
  std::string remote_id;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  std::string session_source;
};
void to_json(Json& j, const SessionListRow& v);
Error FromJson(const Json& j, SessionListRow* out);

// The row of a listed session; the channel fields stay empty.
SessionListRow SessionListRowFromInfo(const agent::SessionInfo& info, std::string title, bool current,
                                      bool open, int64_t deleted_at);

// The chat a bot mapping attaches to a session file.
struct ChannelSessionRoute {
  std::string channel, channel_label, remote_id, chat_type, user_id, thread_id, session_source;
  bool operator==(const ChannelSessionRoute&) const = default;
};
// By the runtime key of the session file.
using ChannelSessionRoutes = std::map<std::string, ChannelSessionRoute>;

// The routes of dir's sessions from the bot connections of the user configuration at
// user_config_path ("auto" mappings only; a later mapping of the same session wins);
// none when nothing matched, the path is blank or the file cannot be read.
std::optional<ChannelSessionRoutes> ChannelSessionRoutesForDir(std::string_view dir,
                                                               std::string_view user_config_path);
// The file a mapping's session id points at: the rest after a "path:" prefix in any
// letter case, else the id itself when it ends in ".jsonl", holds a slash or a
// backslash, or begins with "~"; "" for a bare session name. Nothing is expanded.
std::string BotSessionPathTarget(std::string_view session_id);
// "QQ", "Lark" or "Feishu" by the domain, "WeChat", else the trimmed provider.
std::string ChannelDisplayName(std::string_view provider, std::string_view domain);
// Marks the row as the channel session of route.
void ApplyChannelSessionRoute(SessionListRow& row, const ChannelSessionRoute& route);

// Newest deletion first, then newest activity.
void SortTrashedSessionRows(std::vector<SessionListRow>& rows);

}  // namespace kestrune::desktop
