// Restores the well-formed shape of a conversation after an interrupted turn: every
// assistant tool call answered by one tool message right after it, in call order,
// with the call's id and name, and every call's arguments valid JSON.
//
// Strict mode is what providers accept and runs before every request; session mode
// runs on a transcript just read and never drops a stored message. Neither changes
// its input: a well-formed list comes back as the input itself, without a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::provider {

// The content of the tool message that stands in for a result that never came.
inline constexpr std::string_view kInterruptedToolResult =
    "[no result: the previous turn was interrupted before this tool call completed]";

// The name a tool call takes when it came without one and no stored result names it.
// Strict services refuse a request that holds an empty tool name, so such a call is
// never replayed with one; no tool has this name, so the agent answers the call with
// an error that tells the model to name the tool.
inline constexpr std::string_view kUnnamedToolCall = "unnamed_tool_call";

// Strict repair: missing results get placeholders, results are put in call order,
// results that answer no call are dropped. Returns messages itself when nothing
// needs repair; otherwise fills *repaired and returns it.
const std::vector<Message>& NormalizeMessages(const std::vector<Message>& messages,
                                              std::vector<Message>* repaired);
// The same on a list the caller gives up; without repair the list is handed back
// unchanged (moved, not copied).
std::vector<Message> NormalizeMessages(std::vector<Message> messages);

// The older name of NormalizeMessages.
const std::vector<Message>& SanitizeToolPairing(const std::vector<Message>& messages,
                                                std::vector<Message>* repaired);

// Session repair: fills in missing results (after the stored ones), names (a stored
// result without a name takes its call's) and arguments; keeps every stored message
// in its place.
const std::vector<Message>& NormalizeSessionMessages(const std::vector<Message>& messages,
                                                     std::vector<Message>* repaired);
std::vector<Message> NormalizeSessionMessages(std::vector<Message> messages);

// Go's json.Valid: whether text is one JSON value (surrounding white space allowed).
// Bytes inside strings are not checked for UTF-8, as Go's scanner does not.
bool IsValidJSON(std::string_view text);

namespace detail {
// Closes JSON text that a broken stream cut off: open strings, arrays and objects
// are closed, a dangling comma dropped, a dangling colon given null. "{}" when the
// result is still not valid JSON.
std::string closeTruncatedJSON(std::string_view text);
}  // namespace detail

}  // namespace kestrune::provider
