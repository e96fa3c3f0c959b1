// A scheduled prompt as the settings page edits it and the task file keeps it: what
// to submit, where it runs, how it is timed (scheduled_prompt_timetable.h) and with which
// tool approval, plus the run state the engine records (its topic, its last run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

struct ScheduledPromptTask {
  std::string id{};
  std::string title{};
  std::string prompt{};
  std::string interval{};  // "<interval>" or "<interval>|<schedule>"
  bool enabled = false;
  std::string scope{};  // "project", else a global conversation
  std::string workspace_root{};
  std::string topic_id{};
  int64_t last_run_at = 0;  // Unix milliseconds; 0: never
  bool new_conversation_each_run = false;
  int64_t created_at = 0;  // Unix milliseconds; 0: unset
  std::string approval_mode{};
  std::string time_window_start{};
  std::string time_window_end{};
  std::optional<bool> notify_channels{};

  bool operator==(const ScheduledPromptTask&) const = default;
};

void to_json(Json& j, const ScheduledPromptTask& v);
Error FromJson(const Json& j, ScheduledPromptTask* out);

// The task file's text: {"tasks": [...]} indented by two blanks; an empty list is
// written as [] so that a reader never meets null.
Result<std::string> EncodeScheduledPrompts(const std::vector<ScheduledPromptTask>& tasks);
// The list of a task file; "tasks" absent or null gives none.
Result<std::vector<ScheduledPromptTask>> DecodeScheduledPrompts(std::string_view text);

// "ask", "auto" or "yolo" as written (trimmed, any case); every other word, the
// empty one included, is "ask": a misspelt or hand-edited file never gives a
// background run more tool access than asked for.
std::string NormalizeScheduledPromptApprovalMode(std::string_view mode);

// 12 characters of a-z and 0-9 for a new task.
std::string NewScheduledPromptID();

}  // namespace kestrune::desktop
