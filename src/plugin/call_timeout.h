// Which time-out bounds one request to an MCP server, and the text of its expiry,
// which names the setting that allows longer runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "plugin/server_launch.h"

namespace kestrune::plugin {

// The params' non-empty string "name" of a "tools/call"; "" otherwise.
std::string rawToolNameFromCallParams(std::string_view method, const Json& params);

// The tool's own time-out, else the server's, else its default, else 300 s.
Duration callTimeout(const ServerLaunch& launch, std::string_view method, const Json& params);

// Whole seconds as "300s"; anything else in Go's duration notation.
std::string formatTimeout(Duration d);

// The expiry of a request that ran under timeout, wrapping deadline-exceeded.
Error timeoutError(const ServerLaunch& launch, std::string_view method, const Json& params, Duration timeout);

}  // namespace kestrune::plugin
