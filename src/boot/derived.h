// The values Build derives once from the configuration and its options and uses in
// several steps: keep policy, tool surface, caps and limits, the effort override.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options/agent.h"
#include "agent/tool_surface.h"
#include "config/config.h"

namespace kestrune::boot {

// Absent: errors only. Present (even empty): the named bits, other words ignored.
agent::KeepPolicy agentKeepPolicy(const std::optional<std::vector<std::string>>& keep);

// The long-loop tool surface: off, narrowing after 5 rounds, the fixed core set, and
// the plan-mode allowed tools pinned.
agent::ToolSurfaceOptions longLoopToolSurfaceOptions(const std::vector<std::string>& plan_mode_allowed_tools);

// The first value that is not blank, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The step cap: the caller's when 1 or more, else the configuration's.
int64_t effectiveMaxSteps(int64_t requested, const config::Config& cfg);
// max_subagent_depth when 1 or more, else 1.
int64_t subagentDepthLimit(const config::Config& cfg);
// The stalled-job warning in seconds: absent or negative 900, capped at 86400; 0
// leaves the job manager's own setting.
int64_t stalledWarningSeconds(const config::Config& cfg);

// Sets the entry's effort to the override unchanged; an "anthropic" entry without a
// thinking mode gets "adaptive" when the override is not blank.
void applyEffortOverride(config::ProviderEntry& entry, const std::optional<std::string>& effort);

// True exactly when the variable, trimmed, is "true".
bool modelTaskClassificationEnabled();

}  // namespace kestrune::boot
