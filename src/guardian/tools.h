// The tools the reviewing model may use. It reads evidence that may be written to
// steer it, so it gets nothing that could carry data out or start a program: only
// read-only tools that are neither MCP tools, nor the web tools, nor a shell, nor a
// delegation to another agent or to the user.
#pragma once

#include <memory>

#include "tool/registry.h"

namespace kestrune::guardian {

// A new registry holding the tools of from that the reviewer may call; from may be null.
std::shared_ptr<tool::Registry> ReviewerTools(const tool::Registry* from);

}  // namespace kestrune::guardian
