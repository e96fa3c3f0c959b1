// The writing half of the bot runtime: what the running chat gateway learns is kept
// in the user settings file, so the next start knows it. Each remote chat of a bot
// connection gets a session mapping (first learnt with no session, then made
// automatic when its session is ready, following the chat to later sessions); the
// people who talk to a bot join the platform's user allowlist and group, guild and
// thread chats its group allowlist. Mappings chosen explicitly by anyone else are
// never changed or removed here. Deleting a session file forgets the automatic
// mappings that point at it.
//
// All remembering and forgetting in the process is serialised by one lock, taken
// before the settings file's write lock; the file is read inside that lock, so a
// settings page's edit and this one never overwrite each other. A settings file that
// exists but does not read or parse fails the call and is left as it is, and so does
// a chat whose ids are not UTF-8 (the file could not hold them as they are). Without
// a configuration home every call does nothing.
//
//   gw.on_inbound = botruntime::NewRemoteRememberer(logger);
//   gw.on_session_ready = botruntime::NewSessionRemembererWithWorkspace(root, logger);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "bot/logger.h"
#include "bot/types.h"
#include "config/bot.h"

namespace kestrune::botruntime {

// A chat seen, with no session bound yet.
Error RememberInbound(const bot::InboundMessage& msg);
// The chat served by the session reference ("path:" and the session file), in the
// workspace (used for a connection without a workspace of its own).
Error RememberInboundSessionWorkspace(std::string_view session, std::string_view workspace_root,
                                      const bot::InboundMessage& msg);
// Drops the automatic mappings of every connection whose session is this file.
Error ForgetAutoSessionMappingsForPath(std::string_view session_path);

// The gateway's OnInbound: remembers each chat once while the gateway runs, failed
// or not; a failure is logged "remember bot remote failed".
std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(std::optional<bot::Logger> logger);
// The gateway's OnSessionReady; a failure is logged "remember bot session failed"
// and returned.
std::function<Error(const bot::InboundMessage&, const std::string&)> NewSessionRemembererWithWorkspace(
    std::string workspace_root, std::optional<bot::Logger> logger);

// The cleaned path a session reference names ("path:" dropped, "~" kept), or "" for
// a reference that names no file (a bare session name or id).
std::string normalizedBotSessionPath(std::string_view ref);

namespace detail {

// Where the times written come from; null puts back the system clock. Returns the
// clock it replaces. The clock must outlive its use.
const Clock* SetClock(const Clock* clock);

struct ChatIdentity {
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
};
ChatIdentity botSessionMappingIdentity(const bot::InboundMessage& msg);
bool botSessionMappingMatches(const config::BotConnectionSessionMapping& m, const bot::InboundMessage& msg);
bool botSessionMappingHasExplicitTarget(const config::BotConnectionSessionMapping& m);
bool connectionMatchesInbound(const config::BotConnectionConfig& conn, const bot::InboundMessage& msg);
bool chatUsesGroupAllowlist(std::string_view chat_type);
// Appends the trimmed value unless it is blank or listed already; whether it did.
bool appendUniqueString(std::vector<std::string>& list, std::string_view value);

}  // namespace detail
}  // namespace kestrune::botruntime
