#include <mutex>
#include <set>

#include "base/strings.h"
#include "botruntime/remember.h"

namespace kestrune::botruntime {

namespace {

// One chat of one connection, as the remote rememberer tells chats apart.
std::string chatKey(const bot::InboundMessage& msg) {
  using strings::Trimmed;
  std::string key = msg.platform;
  for (const std::string& part :
       {Trimmed(msg.connection_id), Trimmed(msg.domain), msg.chat_type, Trimmed(msg.chat_id), Trimmed(msg.user_id)}) {
    key.push_back('\0');
    key.append(part);
  }
  return key;
}

// The chats a gateway has remembered; it only grows while that gateway runs.
struct SeenChats {
  std::mutex mu;
  std::set<std::string> keys;

  // Whether key is new; records it.
  bool Add(std::string key) {
    std::lock_guard lock(mu);
    return keys.insert(std::move(key)).second;
  }
};

}  // namespace

std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(std::optional<bot::Logger> logger) {
  auto seen = std::make_shared<SeenChats>();
  return [seen, logger = std::move(logger)](const bot::InboundMessage& msg) {
    if (strings::IsBlank(msg.chat_id)) return;
    // Each chat is remembered once per gateway start, so a busy chat does not load
    // and save the settings file for every message. A failure is not retried either.
    if (!seen->Add(chatKey(msg))) return;
    if (Error err = RememberInbound(msg); err && logger) {
      logger->Warn("remember bot remote failed", {{"platform", msg.platform}, {"err", err}});
    }
  };
}

std::function<Error(const bot::InboundMessage&, const std::string&)> NewSessionRemembererWithWorkspace(
    std::string workspace_root, std::optional<bot::Logger> logger) {
  return [workspace_root = std::move(workspace_root), logger = std::move(logger)](
             const bot::InboundMessage& msg, const std::string& session) -> Error {
    Error err = RememberInboundSessionWorkspace(session, workspace_root, msg);
    if (err && logger) logger->Warn("remember bot session failed", {{"platform", msg.platform}, {"err", err}});
    return err;
  };
}

}  // namespace kestrune::botruntime
