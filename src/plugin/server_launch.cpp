/*
 * Answers small questions about a launch from its fields alone: the transport to show, a tool's
 * local name and whether it is trusted as read-only.
 */
#include "plugin/server_launch.h"

#include "base/strings.h"

namespace kestrune::plugin {

std::string TransportLabel(const ServerLaunch& launch) {
  std::string t = strings::ToLower(strings::TrimSpace(launch.type));
  return t.empty() ? "stdio" : t;
}

std::string localToolName(const ServerLaunch& launch, const std::string& raw) {
  // With the prefix "p_", "p_echo" gives "echo", and "echo" stays as it is.
  if (!launch.strip_raw_prefix.empty() && raw.starts_with(launch.strip_raw_prefix))
    return raw.substr(launch.strip_raw_prefix.size());
  return raw;
}

bool toolReadOnlyTrusted(const ServerLaunch& launch, const std::string& raw, const std::string& model_name) {
  return launch.read_only_tool_names.contains(raw) || launch.read_only_model_tool_names.contains(model_name);
}

}  // namespace kestrune::plugin
