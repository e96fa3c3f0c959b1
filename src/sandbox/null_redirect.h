// Redirections to a null device written for another shell ("2> nul", "> $null"),
// pointed at the sink of the shell that runs the command.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::sandbox {

// The command with every output redirection (">", ">>", "&>", "&>>", with an
// optional descriptor number) whose target word is exactly "/dev/null", or "$null"
// or "nul" in any case, rewritten to the operator followed directly by sink; the
// rest of the text is copied unchanged. Redirections are found by the shell parser
// at any depth, so quoting, comments and here-documents are read exactly as bash
// reads them; a quoted "nul" or "nul.txt" is a file name and stays. Text the parser
// refuses comes back unchanged.
std::string NormalizeNullRedirects(std::string_view command, std::string_view sink);

}  // namespace kestrune::sandbox
