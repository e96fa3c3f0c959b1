#include "bot/session_key.h"

#include <array>

#include "base/hash.h"

namespace kestrune::bot {

namespace {

constexpr std::array<std::string_view, 16> kCommandWords = {
    "/stop",     "/new", "/reset",    "/approve", "/deny",   "/answer", "/yolo",   "/mode",
    "/queue", "/projects", "/use", "/sessions", "/attach", "/search", "/status", "/help"};

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

std::string SessionSourceID(std::string_view platform, std::string_view connection_id, std::string_view domain) {
  if (!connection_id.empty()) return std::string(connection_id);
  if (domain.empty()) return std::string(platform);
  return Cat({platform, ":", domain});
}

std::string BuildSessionKey(std::string_view platform, std::string_view connection_id, std::string_view domain,
                            std::string_view chat_type, std::string_view chat_id, std::string_view user_id,
                            std::string_view thread_id) {
  const std::string source = SessionSourceID(platform, connection_id, domain);
  std::string text;
  if (chat_type == "dm" || chat_type == "direct") {
    text = Cat({source, ":", chat_type, ":", chat_id});
  } else if (chat_type == "group" || chat_type == "guild") {
    text = Cat({source, ":", chat_type, ":", chat_id, ":", user_id});
  } else if (chat_type == "thread") {
    text = Cat({source, ":thread:", thread_id.empty() ? chat_id : thread_id});
  } else {
    text = Cat({source, ":", chat_type, ":", chat_id, ":", user_id});
  }
  return Sha256Hex(text).substr(0, 16);
}

std::string BuildSessionKey(const SessionSource& s) {
  return BuildSessionKey(s.platform, s.connection_id, s.domain, s.chat_type, s.chat_id, s.user_id, s.thread_id);
}

bool IsSlashBypass(std::string_view text) {
  if (text.empty()) return false;
  const std::string_view word = text.substr(0, text.find(' '));
  for (auto w : kCommandWords) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace kestrune::bot
