/*
 * Derives a launch's transport label, a tool's local name and its read-only trust, without
 * changing the launch.
 */
#include "plugin/spec.h"

#include "base/strings.h"

namespace kestrune::plugin {

std::string TransportLabel(const ServerLaunch& spec) {
  // Trimming comes before the empty test, so a type of blanks also gives "stdio"; " HTTP " gives
  // "http".
  std::string t = strings::ToLower(strings::TrimSpace(spec.type));
  return t.empty() ? "stdio" : t;
}

std::string localToolName(const ServerLaunch& spec, const std::string& raw) {
  if (!spec.strip_raw_prefix.empty() && raw.starts_with(spec.strip_raw_prefix))
    return raw.substr(spec.strip_raw_prefix.size());
  return raw;
}

bool toolReadOnlyTrusted(const ServerLaunch& spec, const std::string& raw, const std::string& model_name) {
  return spec.read_only_tool_names.contains(raw) || spec.read_only_model_tool_names.contains(model_name);
}

}  // namespace kestrune::plugin
