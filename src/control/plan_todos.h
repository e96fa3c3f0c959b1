// An approved plan as a task list, and the "/plan-exec" conductor prompt: the list
// items of a plan text, the todo document ({"todos": [...]}) the agent's task list is
// set from, and the source directories of the project a conductor routes steps to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"

namespace kestrune::control {

inline constexpr size_t kMaxPlanTodos = 20;

// One line of a plan as a task: a bullet, a numbered line or a heading holding one.
struct PlanListItem {
  std::string content;
  int64_t level = 0;  // 0 a step, 1 a sub-step (indented by two columns or more)
  bool is_item = false;
};
PlanListItem ListItem(std::string_view line);

// At most kMaxPlanTodos entries; the first "in_progress", the rest "pending".
std::vector<evidence::TodoItem> ParsePlanTodos(std::string_view plan);
// Empty when the plan has no list item.
std::string PlanTodosJSON(std::string_view plan);
// Every entry "completed"; empty when doc cannot be read or holds no entry.
std::string CompletedPlanTodosJSON(std::string_view doc);
// The "todos" list of a document; an unreadable document gives none.
std::vector<evidence::TodoItem> TodoStateFromArgs(std::string_view doc);

// The directories below the nearest of start and its two parents that holds
// "go.mod", "package.json" or ".git", two levels deep; none without such a root.
std::vector<std::string> DetectProjectModules(std::string_view start);
// The directories below root, depth levels deep, that directly hold a visible file,
// in name order with each parent before its children.
std::vector<std::string> ListSourceDirs(std::string_view root, int depth);

// The conductor prompt over a task list and the modules found.
std::string PlanExecPrompt(const std::vector<evidence::TodoItem>& items,
                           const std::vector<std::string>& modules);

}  // namespace kestrune::control
