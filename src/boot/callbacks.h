// The small functions a session runtime hands to its parts and that run later, on
// the task of a tool call or a user's decision: the controller's four "remember"
// callbacks, the hook runner's notice callback, the resolvers that give a
// sub-agent its model, effort and recorded identity, and the resolver of a skill's
// profile. Each captures what it needs of one build by value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/task_tool.h"
#include "config/config.h"
#include "control/remembered_permissions.h"
#include "event/event.h"
#include "event/sink.h"
#include "hook/runner.h"
#include "netclient/proxy.h"
#include "provider/provider.h"
#include "skill/skill.h"

namespace kestrune::boot {

// The controller's write-back callbacks, each bound to the workspace root.
struct RememberCallbacks {
  control::RememberFunc remember;
  control::ForgetPermissionFunc forget;
  control::RememberMCPReadOnlyTrustFunc remember_mcp_trust;
  control::RememberPlanModeReadOnlyCommandFunc remember_plan_mode_command;
};
RememberCallbacks rememberCallbacks(std::string root);

// A hook's message to the user: a warn notice on the session's stream.
hook::Notify hookNoticeCallback(event::SinkPtr sink);

// What the sub-agent model functions read of one build.
struct ModelValues {
  std::shared_ptr<const config::Config> cfg;  // may be null
  std::string model_ref;                      // the session's model reference
  config::ProviderEntry entry;                // the executor's entry
  netclient::ProxySettings proxy;
  provider::Timeouts timeouts;
};

// A sub-agent's model: the executor's entry, or the configured model requested,
// with the requested effort; "unknown model %q" for a model no provider serves.
agent::SubagentProviderResolver subagentProviderResolver(std::shared_ptr<const ModelValues> values);
agent::SubagentIdentityResolver subagentIdentityResolver(std::shared_ptr<const ModelValues> values);

// The identity ("provider/model") and effort a transcript records for a request.
agent::SubagentIdentity subagentEffectiveIdentity(const config::Config* cfg, std::string_view model_ref,
                                                  const config::ProviderEntry* entry, std::string_view model,
                                                  std::string_view effort);

// The names a skill's per-skill settings may be keyed by: the name, then with "-"
// as "_", then with "_" as "-", each once; none for a blank name.
std::vector<std::string> subagentModelKeys(std::string_view skill_name);
// The per-skill setting, else the skill's own, else the configured default.
std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s);
std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s);
// The profile a skill's dispatch shows; none when neither model nor effort is set.
std::optional<event::Profile> skillProfile(const config::Config* cfg, const skill::Skill& s);

}  // namespace kestrune::boot
