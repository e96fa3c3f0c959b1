/*
 * Turns an inbound chat message into edits of the user settings file, and takes automatic mappings
 * out again when their session file is forgotten. Both public remember calls go through
 * rememberInbound, which checks its input before taking the lock and then edits the loaded config
 * inside a callback. The helpers report whether they changed anything, and those answers are or-ed
 * together into the callback's result, so a repeated message ends in "nothing changed". Which
 * connection and which mapping a message belongs to is decided by the functions in detail.
 */
#include "botruntime/remember.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/filepath.h"
#include "base/strings.h"
#include "botruntime/wiring.h"
#include "config/roots.h"
#include "config/save.h"

namespace kestrune::botruntime {

using strings::Trimmed;
using strings::TrimSpace;

namespace {

constexpr std::string_view kAutoSource = "auto";

// One per process: remembering and forgetting never interleave their edits, even
// before the file lock (which serialises them with other writers) is reached.
std::mutex& rememberMu() {
  static std::mutex mu;
  return mu;
}

// Null stands for the system clock. Atomic because SetClock swaps it without holding rememberMu.
std::atomic<const Clock*> g_clock{nullptr};

std::string nowText() {
  const Clock* c = g_clock.load();
  return FormatRFC3339((c != nullptr ? *c : SystemClock()).Now().UTC());
}

// The result points into a, so appending through it edits the config about to be saved. Null means
// the platform has no list, and the caller then learns nobody for it.
std::vector<std::string>* userList(config::BotAllowlist& a, std::string_view platform) {
  if (platform == bot::kPlatformQQ) return &a.qq_users;
  if (platform == bot::kPlatformFeishu) return &a.feishu_users;
  if (platform == bot::kPlatformWeixin) return &a.weixin_users;
  return nullptr;
}

std::vector<std::string>* groupList(config::BotAllowlist& a, std::string_view platform) {
  if (platform == bot::kPlatformQQ) return &a.qq_groups;
  if (platform == bot::kPlatformFeishu) return &a.feishu_groups;
  if (platform == bot::kPlatformWeixin) return &a.weixin_groups;
  return nullptr;
}

// Under allow-all every sender is admitted without being listed; learning them then
// would leave them all admitted once allow-all is switched off.
bool rememberAllowlist(config::BotAllowlist& a, std::string_view platform, std::string_view user,
                       std::string_view chat, std::string_view chat_type) {
  if (a.allow_all) return false;
  bool changed = false;
  if (std::vector<std::string>* users = userList(a, platform); users != nullptr) {
    changed |= detail::appendUniqueString(*users, user);
  }
  // A group message teaches both lists: ou_1 writing in group oc_1 adds ou_1 to the users and oc_1
  // to the groups. A direct chat adds its sender alone.
  if (detail::chatUsesGroupAllowlist(chat_type)) {
    if (std::vector<std::string>* groups = groupList(a, platform); groups != nullptr) {
      changed |= detail::appendUniqueString(*groups, chat);
    }
  }
  return changed;
}

// The texts are trimmed once here, so what is compared and what is stored are the same. The time
// is left empty until the edit runs, and then serves every mapping and connection touched by that
// edit.
struct InboundEdit {
  std::string session;    // trimmed; "" when no session is known yet
  std::string workspace;  // trimmed
  std::string chat;       // trimmed
  std::string now;
};

config::BotConnectionSessionMapping newMapping(const config::BotConnectionConfig& conn, const bot::InboundMessage& msg,
                                               const InboundEdit& e) {
  detail::ChatIdentity id = detail::botSessionMappingIdentity(msg);
  // For a chat that is no group, guild or thread the identity is empty, so the sender is taken
  // from the message itself. A thread's mapping keeps user_id empty, because everyone in the
  // thread shares it.
  config::BotConnectionSessionMapping m{
      .remote_id = e.chat,
      .session_id = e.session,
      .session_source = e.session.empty() ? "" : std::string(kAutoSource),
      .chat_type = id.chat_type,
      .user_id = id.chat_type.empty() ? Trimmed(msg.user_id) : id.user_id,
      .thread_id = id.thread_id,
      .scope = "global",
      .workspace_root = "",
      .updated_at = e.now,
  };
  // The connection's own workspace wins: with "/work/qq" configured, a session's "/ws" is not
  // used. With neither, the scope stays "global" and the root empty.
  if (std::string root = Trimmed(conn.workspace_root); !root.empty()) {
    m.scope = "project";
    m.workspace_root = std::move(root);
  } else if (!e.workspace.empty()) {
    m.scope = "project";
    m.workspace_root = e.workspace;
  }
  return m;
}

// Brings a matching mapping up to date; whether it changed. Explicit mappings are
// someone's choice and stay as they are.
bool updateMapping(config::BotConnectionSessionMapping& m, const bot::InboundMessage& msg, const InboundEdit& e) {
  // Tested before anything else, so an explicit mapping does not gain a sender either.
  if (detail::botSessionMappingHasExplicitTarget(m)) return false;
  bool changed = false;
  // A direct chat's mapping made before senders were recorded learns its sender.
  if (TrimSpace(m.chat_type).empty() && TrimSpace(m.user_id).empty() && !strings::IsBlank(msg.user_id)) {
    m.user_id = Trimmed(msg.user_id);
    changed = true;
  }
  // An empty session means that only the chat was seen, and must not wipe a known session. Scope
  // and workspace are settled when the mapping is made and do not follow later sessions.
  if (!e.session.empty() && Trimmed(m.session_id) != e.session) {
    m.session_id = e.session;
    m.session_source = std::string(kAutoSource);
    changed = true;
  }
  if (changed) m.updated_at = e.now;
  return changed;
}

bool applyInbound(config::Config& cfg, const bot::InboundMessage& msg, const InboundEdit& e) {
  bool changed = false;
  for (config::BotConnectionConfig& conn : cfg.bot.connections) {
    // A message without a connection id can fit several enabled connections, and each of them gets
    // its own mapping.
    if (!conn.enabled || TrimSpace(conn.provider) != msg.platform || !detail::connectionMatchesInbound(conn, msg)) {
      continue;
    }
    auto it = std::find_if(conn.session_mappings.begin(), conn.session_mappings.end(),
                           [&](const auto& m) { return detail::botSessionMappingMatches(m, msg); });
    bool conn_changed = false;
    if (it == conn.session_mappings.end()) {
      // push_back may move the vector's elements, so the iterator must not be used after this
      // branch.
      conn.session_mappings.push_back(newMapping(conn, msg, e));
      conn_changed = true;
    } else {
      conn_changed = updateMapping(*it, msg, e);
    }
    if (conn_changed) conn.updated_at = e.now;
    changed |= conn_changed;
  }
  // Runs even when no connection matched: the lists belong to the platform, not to a connection.
  changed |= rememberAllowlist(cfg.bot.allowlist, msg.platform, msg.user_id, e.chat, msg.chat_type);
  return changed;
}

Error rememberInbound(std::string_view session, std::string_view workspace, const bot::InboundMessage& msg) {
  InboundEdit e{.session = Trimmed(session), .workspace = Trimmed(workspace), .chat = Trimmed(msg.chat_id), .now = ""};
  // A blank chat id is not an error: there is nothing to remember, and a mapping without a remote
  // id would be useless.
  if (e.chat.empty()) return {};
  const std::string path = config::UserConfigPath();
  if (path.empty()) return {};
  // The settings file holds text only: an id that is not UTF-8 would be stored as
  // another id, which never matches the chat again and lists someone else.
  if (!strings::ValidUTF8(msg.chat_id) || !strings::ValidUTF8(msg.user_id) || !strings::ValidUTF8(msg.thread_id)) {
    return Error::New("remember bot chat: chat, user or thread id is not valid UTF-8");
  }
  std::lock_guard lock(rememberMu());
  return config::EditSettingsFileIfChanged(path, [&](config::Config& cfg) -> Result<bool> {
    // Read while the lock is held, so time spent waiting for another edit does not put an old time
    // in the file.
    e.now = nowText();
    return applyInbound(cfg, msg, e);
  });
}

// Disabled connections are searched too. Both sides are normalised, so "path:/x//s1.jsonl" is
// dropped for the target "/x/s1.jsonl".
bool forgetPath(config::Config& cfg, const std::string& target, const std::string& now) {
  bool changed = false;
  for (config::BotConnectionConfig& conn : cfg.bot.connections) {
    const size_t before = conn.session_mappings.size();
    std::erase_if(conn.session_mappings, [&](const config::BotConnectionSessionMapping& m) {
      return TrimSpace(m.session_source) == kAutoSource && normalizedBotSessionPath(m.session_id) == target;
    });
    if (conn.session_mappings.size() != before) {
      conn.updated_at = now;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Error RememberInbound(const bot::InboundMessage& msg) { return rememberInbound("", "", msg); }

Error RememberInboundSessionWorkspace(std::string_view session, std::string_view workspace_root,
                                      const bot::InboundMessage& msg) {
  return rememberInbound(session, workspace_root, msg);
}

Error ForgetAutoSessionMappingsForPath(std::string_view session_path) {
  const std::string target = normalizedBotSessionPath(session_path);
  // An empty target must stop here: an automatic mapping whose session is a bare id also
  // normalises to "", and would be erased.
  if (target.empty()) return {};
  const std::string path = config::UserConfigPath();
  if (strings::IsBlank(path)) return {};
  std::lock_guard lock(rememberMu());
  return config::EditSettingsFileIfChanged(
      path, [&](config::Config& cfg) -> Result<bool> { return forgetPath(cfg, target, nowText()); });
}

std::string normalizedBotSessionPath(std::string_view ref) {
  std::string_view v = TrimSpace(ref);
  // The prefix is matched in either case and trimmed after: " PATH: /x/./s1.jsonl " gives
  // "/x/./s1.jsonl", which Clean turns into "/x/s1.jsonl".
  if (v.size() > 4 && strings::EqualFold(v.substr(0, 5), "path:")) v = TrimSpace(v.substr(5));
  if (v.empty()) return "";
  // One sign of a file is enough: "s1.jsonl" passes by its suffix and "/x/dir" by its separator,
  // while "sess-123" has none and gives "".
  const bool names_file = strings::HasSuffix(v, ".jsonl") || strings::ContainsAny(v, "/\\") ||
                          strings::HasPrefix(v, "~");
  if (!names_file) return "";
  return filepath::Clean(v);
}

namespace detail {

const Clock* SetClock(const Clock* clock) { return g_clock.exchange(clock); }

// Says what, beside the chat id, sets one mapping apart from another. Groups and guilds have one
// per sender, threads one per thread with the chat id standing in for a blank thread id, and other
// chats only the chat id.
ChatIdentity botSessionMappingIdentity(const bot::InboundMessage& msg) {
  if (msg.chat_type == "group" || msg.chat_type == "guild") return {msg.chat_type, Trimmed(msg.user_id), ""};
  if (msg.chat_type == "thread") {
    std::string thread = Trimmed(msg.thread_id);
    return {"thread", "", thread.empty() ? Trimmed(msg.chat_id) : thread};
  }
  return {};
}

bool botSessionMappingMatches(const config::BotConnectionSessionMapping& m, const bot::InboundMessage& msg) {
  if (TrimSpace(m.remote_id) != TrimSpace(msg.chat_id)) return false;
  const ChatIdentity id = botSessionMappingIdentity(msg);
  // The sender is not compared for direct chats. That lets a mapping with no recorded sender
  // match, so that updateMapping can fill it in.
  if (TrimSpace(m.chat_type).empty() && id.chat_type.empty()) return true;
  return TrimSpace(m.chat_type) == id.chat_type && TrimSpace(m.user_id) == id.user_id &&
         TrimSpace(m.thread_id) == id.thread_id;
}

bool botSessionMappingHasExplicitTarget(const config::BotConnectionSessionMapping& m) {
  // A session with a blank source counts as explicit; a mapping with no session does not, whatever
  // its source says.
  return !strings::IsBlank(m.session_id) && TrimSpace(m.session_source) != kAutoSource;
}

bool connectionMatchesInbound(const config::BotConnectionConfig& conn, const bot::InboundMessage& msg) {
  // A connection id settles the match alone; domains are compared only when the message carries
  // none.
  if (!strings::IsBlank(msg.connection_id)) return ConnectionRuntimeID(conn) == TrimSpace(msg.connection_id);
  // A domain missing on either side accepts the connection, so domains rule one out only when both
  // are given and differ.
  if (strings::IsBlank(msg.domain) || strings::IsBlank(conn.domain)) return true;
  return strings::EqualFold(TrimSpace(conn.domain), TrimSpace(msg.domain));
}

bool chatUsesGroupAllowlist(std::string_view chat_type) {
  return chat_type == "group" || chat_type == "guild" || chat_type == "thread";
}

bool appendUniqueString(std::vector<std::string>& list, std::string_view value) {
  std::string v = Trimmed(value);
  if (v.empty()) return false;
  for (const std::string& existing : list) {
    // Listed entries are compared trimmed but left as written: " ou_1 " in the file keeps "ou_1"
    // from being added again.
    if (TrimSpace(existing) == v) return false;
  }
  list.push_back(std::move(v));
  return true;
}

}  // namespace detail
}  // namespace kestrune::botruntime
