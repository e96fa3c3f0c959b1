// The records the session's services answer with: the outcome of connecting,
// importing and removing MCP servers, and the arguments and output of one tool call.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::control {

// A connection's tool count, and its error. After a failure to save, the count of the
// connection that stays in place.
struct MCPConnectResult {
  int tools = 0;
  Error err;
};

// What ImportMCPEntries did with each given entry; all zero with an error.
struct MCPImportResult {
  int entries = 0;
  int added = 0;
  int updated = 0;
  int connected = 0;
  int failed = 0;
  int already_connected = 0;
  Error err;
};

struct MCPRemoveResult {
  bool was_connected = false;
  Error err;
};

// JSON keys "args" (the call's raw arguments) and "output" (the tool's result).
struct ToolResultData {
  std::string Args;
  std::string Output;
};

}  // namespace kestrune::control
