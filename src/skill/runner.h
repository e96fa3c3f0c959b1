// The sub-agent runners that the session hands to the skill tools: a skill's body
// becomes the system text of a fresh (or continued) sub-agent transcript, its
// allowed tools narrow the sub-agent's registry, and only the final answer returns.
//
//   RunnerConfig rc{.provider_for = models, .registry = session_tools, .child = opts};
//   auto run = NewSubagentRunner(rc);          // run_skill and the dedicated tools
//   auto ro = NewReadOnlySubagentRunner(rc);   // read_only_skill
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agent/subagent/run.h"
#include "agent/transcript/session.h"
#include "event/event.h"
#include "provider/provider.h"
#include "skill/tools.h"
#include "tool/registry.h"

namespace kestrune::skill {

struct RunnerConfig {
  // The model client for a resolved profile; none means the session's default.
  std::function<Result<provider::ProviderPtr>(const std::optional<event::Profile>& profile)> provider_for;
  // The session's tools, from which the sub-agent's are cut.
  std::shared_ptr<tool::Registry> registry;
  ProfileResolver resolver;
  // The options of the child agent; its depth fields are set per run. max_subagent_depth
  // 0 means the default limit.
  agent::SubagentRunOptions child;
  // The transcript a continue_from or fork_from names, from the session's sub-agent
  // store; empty: continuation is not offered.
  std::function<Result<agent::SessionPtr>(const Skill& s, const SubagentRunOptions& refs)> open_transcript;
};

SubagentRunner NewSubagentRunner(RunnerConfig config);
SubagentRunner NewReadOnlySubagentRunner(RunnerConfig config);

inline constexpr std::string_view kReadOnlyPreamble =
    "You are a read-only helper. You may read, search and run safe foreground commands; you must not write "
    "files, install anything, change memory or start background work. Report what you found.";

}  // namespace kestrune::skill
