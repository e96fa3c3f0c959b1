// What the host reports back when the controller asks it to remember an approval (an
// allow rule, an MCP tool's read-only hint, a shell prefix trusted while planning),
// and the readable subjects that approval prompts of the memory and file-move tools
// show in place of their raw arguments. The controller never writes settings itself:
// the host's callbacks do, and the controller only tells the user where it went.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::control {

struct RememberResult {
  std::string Rule;       // as saved
  std::string Path;       // the settings file
  bool Saved = false;     // the rule was written
  std::string CoveredBy;  // an existing rule already covers it; nothing was written
  Error Err;              // the save failed
};

struct MCPReadOnlyTrustResult {
  std::string Server;
  std::string Tool;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  Error Err;
};

struct PlanModeReadOnlyCommandTrustResult {
  std::string Prefix;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  Error Err;
};

using RememberFunc = std::function<RememberResult(std::string_view rule)>;
using ForgetPermissionFunc = std::function<Error(std::string_view rule)>;
using RememberMCPReadOnlyTrustFunc =
    std::function<MCPReadOnlyTrustResult(std::string_view server, std::string_view tool)>;
using RememberPlanModeReadOnlyCommandFunc =
    std::function<PlanModeReadOnlyCommandTrustResult(std::string_view prefix)>;

// The subject a prompt shows and grants are derived from: a readable account of a
// "remember", "forget" or "move_file" call; the subject unchanged otherwise.
std::string ApprovalDisplaySubject(std::string_view tool, std::string_view subject, std::string_view args);

// "project config" for a workspace's settings file, "global settings" for the user's
// (or no path), the path itself for any other file.
std::string RememberConfigDisplayPath(std::string_view path);

}  // namespace kestrune::control
