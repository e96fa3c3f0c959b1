// Plain log lines for the desktop's own short notes ("[bot-forward] ...",
// "[heartbeat] ..."): a local "YYYY/MM/DD HH:MM:SS " prefix and the text, written to
// standard error in one write so lines of several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrune::desktop {

void PlainLog(std::string_view line);

// Where the lines go instead of standard error (the whole line, prefix and newline
// included); an empty writer puts standard error back. For tests.
void SetPlainLogWriter(std::function<void(const std::string& line)> writer);

}  // namespace kestrune::desktop
