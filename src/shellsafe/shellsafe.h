// Read-only shell commands: the fixed tables of commands (and subcommands) that only
// read, and the removal of harmless redirections (to a null sink, or duplicating a
// descriptor) before a command is judged. Arguments are checked by the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::shellsafe {

struct ReadOnlyCommand {
  std::string name;        // the lower-cased first word
  std::string subcommand;  // the lower-cased second word, empty for a command of the first table
  bool found = false;
};

// Looks the command up by its first one or two words; the text must split statically
// into at least one word.
ReadOnlyCommand CommandIsReadOnly(std::string_view command);

// The command with its harmless redirections removed ("ls -la 2>/dev/null" gives
// "ls -la"), or ok false when it holds any other redirection, a here-document, or
// does not parse. Without any redirection the text comes back unchanged.
struct Normalized {
  std::string text;
  bool ok = false;
};
Normalized NormalizeBashSafeRedirectsForMatch(std::string_view command);

// The line that runs exactly the judged words of a one-command line, each
// single-quoted (written as $'...' with \xHH escapes where a word is no UTF-8, which
// a call's JSON cannot carry), and its harmless redirections written out again
// ("2>nul" as "2>/dev/null"). The judgement reads a line with our parser and bash
// would read it again to run it: a line on which the two part (escapes, $'...',
// bytes, tildes under POSIXLY_CORRECT) would be judged as one command and run as
// another, where the shell decodes this form one way only. A file pattern is kept as
// written, for bash to expand, only when patterns_judged and it is written without
// quotes or escapes. Empty when the form cannot be built word for word: a NUL byte,
// an assignment, another redirection, or words other than the judged ones.
std::string ExactCommand(std::string_view line, const std::vector<std::string>& judged, bool patterns_judged);

// The same for a line of one simple command or a chain of them joined by ";", a
// newline, "&&", "||", "|" or "|&": each command written as ExactCommand writes it,
// its judged words being what a judgement reads in that command (its static words
// once the harmless redirections are set aside), joined by the same operators. Empty
// when any command cannot be written so, or the line holds anything else.
std::string ExactChain(std::string_view line, bool patterns_judged);

// A shell call's JSON arguments with "command" (found as the shell tool finds it,
// in any letter case) replaced, the other members unchanged; fails when they are no
// JSON object or the command would not read back as itself.
Result<std::string> WithCommand(std::string_view args_json, std::string_view command);

// The same answer as shellparse::ContainsShellSyntax.
bool ContainsShellSyntax(std::string_view text);

}  // namespace kestrune::shellsafe
