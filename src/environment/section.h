// The "## Environment" section of a session's system prompt, from probe results.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "environment/probe.h"

namespace kestrune::environment {

// The running platform as "<kernel>/<architecture>": "linux/amd64", "linux/arm64".
std::string PlatformLabel();

// The section text, "" when there is nothing at all to say. An empty os_label is
// PlatformLabel(); paths under the home directory are shown as "~/...". At most 24
// lines are listed under each heading, followed by a line saying how many were left out.
std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view os_label,
                          std::string_view shell, const std::map<std::string, std::string>& tools);

// The section of a session whose workspace is not trusted, where nothing is probed:
// the platform, the shell and the configured tools as FormatSection shows them, then
// a line that says the installed tools were not looked for and why.
std::string FormatUnprobedSection(std::string_view os_label, std::string_view shell,
                                  const std::map<std::string, std::string>& tools);

}  // namespace kestrune::environment
