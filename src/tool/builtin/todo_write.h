// todo_write: the model's structured two-level task list. Every call sends the whole
// list; the tool only checks its shape and refuses items that become completed
// without a complete_step sign-off in this turn (when the call's context holds the
// session's evidence ledger). Keeping the list is the agent runtime's work.
#pragma once

#include <string_view>

#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kTodoWriteName = "todo_write";

ToolPtr NewTodoWrite();

}  // namespace kestrune::tool::builtin
