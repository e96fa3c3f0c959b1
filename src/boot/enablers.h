// The tool groups a session can add while it runs, each behind one function: Build
// runs some at once in a full session, and an economy session's connect_tool_source
// runs them when the model asks. Each group is added once; a later call only says
// that it is there. An empty function means the source does not exist in this
// session.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::boot {

struct Enablers {
  // These never fail; they answer with what they did.
  using Plain = std::function<std::string()>;
  using WithContext = std::function<Result<std::string>(const Context&)>;
  using Named = std::function<Result<std::string>(const Context&, const std::string& name)>;

  Plain task_tools;      // task, parallel_tasks and, with a session directory, worker
  Plain read_only_task;  // read_only_task
  Plain read_only_skill;
  Plain skills;  // the skill tools, after the read-only one
  WithContext web_fetch;
  WithContext lsp;
  Named mcp;  // one configured MCP server by its exact name
  Plain installer;
};

}  // namespace kestrune::boot
