/*
 * Chooses the time-out for one request and words the error when it runs out. Both steps take the
 * tool's name from the params through the same helper, so a "tools/call" is looked up and reported
 * by tool, and other methods by method and server. Connection::Call uses the two as a pair,
 * passing the chosen duration back for the text.
 */
#include "plugin/call_timeout.h"

#include "base/context.h"
#include "base/format.h"
#include "base/timeutil.h"

namespace kestrune::plugin {
namespace {

std::string paramsName(const Json& params) {
  if (!params.is_object()) return "";
  auto it = params.find("name");
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string rawToolNameFromCallParams(std::string_view method, const Json& params) {
  return method == "tools/call" ? paramsName(params) : "";
}

Duration callTimeout(const ServerLaunch& launch, std::string_view method, const Json& params) {
  if (std::string tool = rawToolNameFromCallParams(method, params); !tool.empty()) {
    // A zero or negative entry counts as unset and falls through to the server's values, so it
    // can't switch the limit off.
    if (auto it = launch.tool_timeouts.find(tool);
        it != launch.tool_timeouts.end() && it->second > Duration::zero())
      return it->second;
  }
  if (launch.call_timeout > Duration::zero()) return launch.call_timeout;
  if (launch.default_call_timeout > Duration::zero()) return launch.default_call_timeout;
  return std::chrono::seconds(300);
}

std::string formatTimeout(Duration d) {
  // 300 s leaves no remainder and gives "300s"; 200 ms does and goes to FormatDuration, giving
  // "200ms".
  if (d > Duration::zero() && d % std::chrono::seconds(1) == Duration::zero())
    return Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return FormatDuration(d);
}

Error timeoutError(const ServerLaunch& launch, std::string_view method, const Json& params, Duration timeout) {
  if (std::string tool = rawToolNameFromCallParams(method, params); !tool.empty()) {
    return Errorf(
        "MCP tool %q timed out after %s; increase tool_timeout_seconds or call_timeout_seconds to allow "
        "longer "
        "runs: %w",
        launch.name + "." + tool, formatTimeout(timeout), kErrDeadlineExceeded);
  }
  return Errorf(
      "MCP method %q on server %q timed out after %s; increase mcp_call_timeout_seconds or "
      "call_timeout_seconds "
      "to allow longer runs: %w",
      method, launch.name, formatTimeout(timeout), kErrDeadlineExceeded);
}

}  // namespace kestrune::plugin
