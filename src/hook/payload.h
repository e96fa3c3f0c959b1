// The JSON record a hook reads on its standard input: what the event is, where the
// session works, and the event's own fields. Empty fields are left out, and text is
// escaped so the record can sit inside HTML.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kestrune::hook {

struct Payload {
  std::string event;
  std::string cwd;  // the session's workspace root, wherever the hook itself runs
  std::string tool_name;
  std::string tool_args;  // raw JSON
  std::string subject;
  std::string tool_result;
  std::string prompt;
  std::string last_assistant;
  int64_t turn = 0;
  std::string message;
  std::string trigger;
  std::string reasoning;
};

// The compact record without a final line feed; fails only when tool_args is not
// valid JSON.
Result<std::string> EncodePayload(const Payload& p);

}  // namespace kestrune::hook
