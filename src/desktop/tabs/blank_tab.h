// What makes a conversation blank: the title a new blank topic starts with, and
// whether messages or a session file hold anything beyond system messages.
#pragma once

#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::desktop {

inline constexpr std::string_view kBlankTopicTitle = "新的会话";

// True when any message has a role other than "system".
bool MessagesHaveConversationContent(const std::vector<provider::Message>& messages);
// An empty regular file holds nothing, and neither does a session that loads with
// system messages only. Anything that cannot be read as such a file (missing, a
// directory, undecodable) counts as content, so that it is never thrown away.
bool SessionFileHasContent(std::string_view path);

}  // namespace kestrune::desktop
