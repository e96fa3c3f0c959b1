// What a hook's output means to the session and how a run is told to the user:
// context that a hook adds (plain text at session start, or the structured form
// naming its event), and the one line that reports an outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/run.h"

namespace kestrune::hook {

struct ParsedOutput {
  std::string context;
  std::vector<std::string> warnings;
};

ParsedOutput ParseOutput(std::string_view event, std::string_view output);

// hook [scope/event] subject — decision[ (output truncated)][: detail]
std::string FormatOutcome(const Outcome& o);

// The same line kept with its words: its text is FormatOutcome's, byte for byte (the
// model reads it as a block's reason), and a reader says it again in its own language:
// the scope, the decision and the program's own words of a cut output or a time-out,
// while the event's name, the command and what the hook wrote stay as they are.
Error SayOutcome(const Outcome& o);

}  // namespace kestrune::hook
