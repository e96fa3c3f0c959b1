// What keeps a model from burning a turn on the same move: the signatures behind
// the repeat-success guard (a write-like call that already succeeded twice with the
// same arguments this turn), the failure-storm signature of a batch that failed the
// same way again, and the static detection of shell commands that write files. The
// guards themselves are Agent members (repeatedSuccessBlock, staleAnchorEditBlock,
// applyStormBreaker) because they read and keep per-agent counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_batch.h"
#include "provider/message.h"
#include "shellparse/syntax.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr int64_t kRepeatSuccessLimit = 2;
inline constexpr int64_t kStormBreakerAt = 3;

// The key under which a successful write-like call is counted; nullopt for calls
// the guard ignores (read-only tools, non-writing or background shell commands,
// tools outside the file writers).
std::optional<std::string> repeatSuccessSignature(const tool::Tool& t, const provider::ToolCall& call);

// The arguments as generic JSON with sorted keys and no insignificant white space;
// the trimmed text when they are not JSON.
std::string canonicalToolArgs(std::string_view args);

// Per call: name, NUL, error message, NUL. nullopt unless every call of a
// non-empty batch ran and failed.
std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<ToolOutcome>& outcomes);

// Whether a shell command writes files: an inline script opening a file for
// writing, a known in-place editor, or an output redirection into something other
// than a null device.
bool isShellFileWriteCommand(std::string_view command);
// For lower-cased text.
bool shellPythonOpenWrites(std::string_view lowered);
bool hasShellWriteRedirect(std::string_view command);
bool bashRedirectWritesFile(std::string_view command, const shellparse::Redirect& redirect);
bool redirectWordIsNullSink(std::string_view command, const shellparse::Word* word);
// "/dev/null" exactly, or "$null" / "nul" in any case.
bool isNullSinkWord(std::string_view text);
// The word's text as written in command; "" when its extent is unknown.
std::string redirectWordSource(std::string_view command, const shellparse::Word& word);
// The command's words joined by single blanks (static words when it splits statically).
std::string normalizeShellCommand(std::string_view command);

}  // namespace kestrune::agent
