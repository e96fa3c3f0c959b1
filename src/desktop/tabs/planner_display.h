// What a tab's planner model did during the current turn, collected from its events
// as display messages (streamed text and reasoning, tool calls, failed results,
// notices, phases) until the turn's end stores them beside the session. Events of any
// other source than "planner" are ignored. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/sessions/history_message.h"
#include "event/event.h"

namespace kestrune::desktop {

class PlannerDisplay {
 public:
  // At a turn's start: forgets the call names only when nothing is left unflushed, so
  // results of an earlier turn's calls still find their names.
  void ResetTurn();
  void Record(const event::Event& e);
  // The turn's messages; afterwards the record is empty and the call names forgotten.
  std::vector<HistoryMessage> TakeTurn();

 private:
  HistoryMessage& LastAssistantLocked();
  HistoryMessage& AssistantForToolLocked();
  void RecordDispatchLocked(const event::Tool& tool);
  void RecordResultLocked(const event::Tool& tool);

  std::mutex mu_;
  std::vector<HistoryMessage> messages_;
  std::map<std::string, std::string, std::less<>> tools_;  // call id -> tool name
};

// Both empty for a blank result, or a successful one that does not read as a failure;
// otherwise both the trimmed, clipped text.
struct PlannerToolResult {
  std::string content, error;
};
PlannerToolResult PlannerToolResultDisplay(std::string_view result, bool failed);

}  // namespace kestrune::desktop
