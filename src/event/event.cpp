/*
 * Maps an event kind to its name by using the enum's number as a table index.
 */
#include "event/event.h"

#include <array>

namespace kestrune::event {

std::string_view KindName(Kind k) {
  // The order must follow the values of Kind: kToolDispatch is 4, so "tool_dispatch" is entry 4. A
  // new kind needs an entry and a larger size.
  static constexpr std::array<std::string_view, 21> kNames = {
      "turn_started",
      "reasoning",
      "text",
      "message",
      "tool_dispatch",
      "tool_result",
      "usage",
      "notice",
      "phase",
      "approval_request",
      "ask_request",
      "turn_done",
      "compaction_started",
      "compaction_done",
      "tool_progress",
      "mcp_surface_ready",
      "retrying",
      "steer",
      "memory_compiler_stats",
      "guardian_assessment",
      "tool_preview",
  };
  const int i = static_cast<int>(k);
  if (i < 0 || i >= static_cast<int>(kNames.size())) return {};
  return kNames[static_cast<size_t>(i)];
}

}  // namespace kestrune::event
