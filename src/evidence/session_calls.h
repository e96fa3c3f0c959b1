// What the session's message history proves about tool calls of earlier turns, for
// claims the current turn's ledger cannot back any more: which calls failed, the
// command a call stands for, and whether a cited command ran.
//
//   if (ledger.HasSuccessfulCommand(cited) || CommandProvenInSession(*messages, cited)) ...
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::evidence {

// The call ids of tool results whose text begins "error:" or "blocked:".
std::set<std::string> FailedCallIDs(const std::vector<provider::Message>& messages);

// The command a call stands for: a "bash" call's trimmed "command" (empty when its
// arguments do not decode), any other call's tool name, followed by a blank and its
// "path" argument when that is a non-empty string.
std::string ExtractCommandFromCall(const provider::ToolCall& call);

// Whether a call of the history that did not fail proves the cited command: its
// extracted command matches (CommandMatches), or the cited command's first word is
// the call's tool name (bash excepted). A trailing "..." or "…" that abbreviates the
// cited command is tried without it as well.
bool CommandProvenInSession(const std::vector<provider::Message>& messages, std::string_view cited);

}  // namespace kestrune::evidence
