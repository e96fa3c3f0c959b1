// Storage equality of transcript messages: two messages are the same history when
// their transcript lines are byte-identical. Saves, recovery branches and session
// clones decide with these whether a message list is the one they know.
#pragma once

#include <vector>

#include "provider/message.h"

namespace kestrune::agent {

using Messages = std::vector<provider::Message>;

// The transcript lines (compact JSON, HTML characters escaped) are identical.
bool messagesEqualForStorage(const provider::Message& a, const provider::Message& b);
// Same length and pairwise storage-equal.
bool messagesEqualForStorageList(const Messages& a, const Messages& b);
// a starts with all of b (an empty b is a prefix of everything).
bool messagesHavePrefix(const Messages& a, const Messages& b);
// The list without its first message when that one has role "system".
Messages messagesWithoutLeadingSystem(const Messages& list);
// messagesHavePrefix once both lists have lost a leading system message, so a
// resumed transcript whose system prompt was replaced is still the same history.
bool messagesHavePrefixWithCompatibleSystem(const Messages& a, const Messages& b);
// Storage-equal as they stand, or once each has lost its leading system message.
bool messagesCompatibleForStorageBaseline(const Messages& a, const Messages& b);

}  // namespace kestrune::agent
