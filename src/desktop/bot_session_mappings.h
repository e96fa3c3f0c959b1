// The chat-bot session mappings the bot runtime learnt by itself: when a session is
// deleted, every automatic mapping to it leaves the user configuration, so a chat
// does not come back to a session that is gone. Mappings the user set stay.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::desktop {

// The session path a mapping's "session_id" names: trimmed, a leading "path:" (any
// case) dropped, and cleaned; "" for anything that is not a path (a bare name).
std::string NormalizedBotSessionPath(std::string_view value);
// Drops from every connection the mappings with source "auto" whose session is the
// path, stamps such connections' "updated_at", and saves the user file under its
// write lock when anything changed; nothing for a blank path or without a user file.
Error ForgetAutoSessionMappingsForPath(std::string_view session_path);

}  // namespace kestrune::desktop
