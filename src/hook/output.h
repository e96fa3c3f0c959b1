// What a hook's output means to the session and how a run is told to the user:
// context that a hook adds (plain text at session start, or the structured form
// naming its event), and the one line that reports an outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hook/run.h"

namespace kestrune::hook {

struct ParsedOutput {
  std::string context;
  std::vector<std::string> warnings;
};

ParsedOutput ParseOutput(std::string_view event, std::string_view output);

// hook [scope/event] subject — decision[ (output truncated)][: detail]
std::string FormatOutcome(const Outcome& o);

}  // namespace kestrune::hook
