// The process-wide table of built-in tools, each registered once with its unbound
// value (no work directory, no roots) while the program starts, before any registry
// exists; afterwards it is only read, without a lock.
#pragma once

#include <string_view>
#include <vector>

#include "tool/tool.h"

namespace kestrune::tool {

// Adds t to the table. A second built-in of the same name is a programming error:
// the program stops with "tool: duplicate built-in <name>".
void RegisterBuiltin(ToolPtr t);

// Every built-in, sorted by name.
std::vector<ToolPtr> Builtins();

// The built-in of exactly this name, or null.
ToolPtr LookupBuiltin(std::string_view name);

}  // namespace kestrune::tool
