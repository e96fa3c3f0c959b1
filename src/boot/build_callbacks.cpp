// The values of one build that its callbacks, enablers and runners share, taken
// from the assembly once its gate, stores, skills and registry exist.
#include <utility>

#include "boot/assembly.h"
#include "boot/delegation.h"
#include "boot/derived.h"
#include "config/roots.h"

namespace kestrune::boot::detail {

// Copies the configuration into shared storage, since the Assembly lives only as long as Build
// while these values may be held longer. The entry is carried separately because it has the effort
// override, which cfg lacks.
std::shared_ptr<const ModelValues> modelValues(const Assembly& a) {
  auto v = std::make_shared<ModelValues>();
  v->cfg = std::make_shared<const config::Config>(a.cfg);
  v->model_ref = a.model_ref;
  v->entry = a.entry;
  v->proxy = a.proxy;
  v->timeouts = a.opts.ProviderTimeouts;
  return v;
}

// Copies the pointers as they are now, so the gate, stores and writer authority must already
// exist; a later assignment in the Assembly would not be seen.
std::shared_ptr<DelegationValues> delegationValues(const Assembly& a) {
  auto v = std::make_shared<DelegationValues>();
  v->models = modelValues(a);
  v->root = a.root;
  v->provider = a.provider;
  v->registry = a.registry;
  v->max_steps = effectiveMaxSteps(a.opts.MaxSteps, a.cfg);
  v->max_depth = subagentDepthLimit(a.cfg);
  v->keep_policy = agentKeepPolicy(a.cfg.agent.keep);
  v->archive_dir = config::ArchiveDir();
  v->gate = a.gate;
  v->writer = a.writer;
  v->tool_surface = longLoopToolSurfaceOptions(a.cfg.agent.plan_mode_allowed_tools);
  const auto& agent = a.cfg.agent;
  auto task_value = [](const config::StringMap& m) {
    auto it = m.find("task");
    return it == m.end() ? std::string() : it->second;
  };
  // The "task" entry wins over the general setting: with task set to "m1" and subagent_model "m2"
  // this is "m1", and without a task entry it is "m2".
  v->task_model = firstNonEmpty({task_value(agent.subagent_models), agent.subagent_model});
  v->task_effort = firstNonEmpty({task_value(agent.subagent_efforts), agent.subagent_effort});
  v->subagents = a.subagents;
  v->workers = a.workers;
  v->skills = a.skills.store;
  v->enabled_skills = a.skills.enabled;
  return v;
}

}  // namespace kestrune::boot::detail
