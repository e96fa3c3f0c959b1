// Whether a final answer is observably finished, judged only from the evidence the
// host recorded this turn: the task list's open items after work was done, and the
// project's verification commands after the latest write. Also the helpers of the
// agent's canonical todo list (its own copy of the task list, advanced when the
// model signs a step off and rebuilt from a transcript).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options/agent.h"
#include "evidence/receipt.h"
#include "provider/message.h"

namespace kestrune::agent {

inline constexpr std::string_view kTodoAdvancedOutput = "task list advanced by complete_step";

struct FinalReadiness {
  bool applies = false;  // there was something to check
  std::string failure;   // empty when ready
  int64_t missing_project_checks = 0;
  int64_t incomplete_todos = 0;
  // The contents of the open todo items, as the person reads them in the plan.
  std::vector<std::string> open_steps{};
};

// "latest successful todo_write still has incomplete items: " and one
// "content: status" entry per item.
std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items);
// The check's source path (or "project memory"), with ":line" when it has one.
std::string finalReadinessCheckSource(const VerifyCheck& check);

// Makes the first pending item in progress, unless some item already is.
void promoteNextPendingTodo(std::vector<evidence::TodoItem>& todos);

// The ids of tool results that do not read as failed.
std::set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& messages);
// Begins, after white space, with "error:", "blocked:", "Error:" or "[error".
bool toolResultFailed(std::string_view text);

}  // namespace kestrune::agent
