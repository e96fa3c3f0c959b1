// Naming a chat's session: the key that every per-chat table of the gateway uses,
// and the chat command words that never wait in a turn queue.
#pragma once

#include <string>
#include <string_view>

#include "bot/types.h"

namespace kestrune::bot {

// The connection id when set, else the platform, else "platform:domain".
std::string SessionSourceID(std::string_view platform, std::string_view connection_id, std::string_view domain);

// 16 lower-case hex digits naming the chat's session. Group and guild chats get one
// session per sender; a thread is one session for all its members.
std::string BuildSessionKey(std::string_view platform, std::string_view connection_id, std::string_view domain,
                            std::string_view chat_type, std::string_view chat_id, std::string_view user_id,
                            std::string_view thread_id);
std::string BuildSessionKey(const SessionSource& source);

// Whether the first word (up to the first U+0020) is one of the chat command words,
// compared exactly.
bool IsSlashBypass(std::string_view text);

}  // namespace kestrune::bot
