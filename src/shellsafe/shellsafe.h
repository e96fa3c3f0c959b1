// Read-only shell commands: the fixed tables of commands (and subcommands) that only
// read, and the removal of harmless redirections (to a null sink, or duplicating a
// descriptor) before a command is judged. Arguments are checked by the caller.
#pragma once

#include <string>
#include <string_view>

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

// The same answer as shellparse::ContainsShellSyntax.
bool ContainsShellSyntax(std::string_view text);

}  // namespace kestrune::shellsafe
