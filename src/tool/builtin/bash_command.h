// What the bash tool reads from a command's text before running it: whether the
// command deliberately leaves work running (a background statement together with
// nohup, disown or setsid), which program a simple command calls, whether it chains
// with "&&" or "||" outside quotes (refused for Windows PowerShell), and the short
// one-line preview that labels it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shellparse/syntax.h"

namespace kestrune::tool::builtin {

// True when the command parses and holds, anywhere, both a statement ended by "&"
// and a simple command calling nohup, disown or setsid.
bool hasExplicitBackgroundKeepalive(std::string_view command);

// The program a simple command calls: its first wholly literal word that is not an
// assignment, taken after its last "/", with leading "command" and "env" skipped;
// nullopt when a word with an expansion comes first or no word is left.
std::optional<std::string> staticShellCallName(const shellparse::Command& cmd);

// Whether seq ("&&" or "||") stands outside single and double quotes (no escapes).
bool hasUnquotedSeq(std::string_view command, std::string_view seq);

// Line feeds as blanks, trimmed, and cut to 48 code points with "…" after a cut.
std::string commandPreview(std::string_view command);

}  // namespace kestrune::tool::builtin
