// Build's steps that choose further models: the auto-plan classifier and planner,
// which make a failed build when misnamed, and the guardian, which only warns.
#include <vector>

#include "agent/coordinator.h"
#include "agent/subagent/registry.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "boot/assembly.h"
#include "boot/provider_client.h"
#include "boot/system_prompt.h"
#include "config/providers.h"
#include "control/auto_plan.h"
#include "control/guardian_reviewer.h"
#include "guardian/policy.h"
#include "guardian/session.h"
#include "i18n/shown.h"

namespace kestrune::boot::detail {
namespace {

// The tools the guardian may never call: delegation and installing.
const std::vector<std::string> kGuardianDenied = {
    "task",    "read_only_task", "run_skill",     "read_only_skill", "read_skill",
    "explore", "research",       "review",        "security_review", "parallel_tasks",
    "worker",  "install_skill",  "install_source"};

// The classifier's provider when one is configured and may run.
Result<provider::ProviderPtr> classifierProvider(const Assembly& a,
                                                 std::shared_ptr<const provider::Pricing>* price) {
  const auto& agent_cfg = a.cfg.agent;
  // No classifier is a normal result, returned as a null provider and not as an error. The setting
  // is trimmed and lowercased first, so " OFF " also turns it off.
  if (a.economy || strings::ToLower(strings::TrimSpace(agent_cfg.auto_plan)) == "off" ||
      agent_cfg.auto_plan_classifier.empty()) {
    return provider::ProviderPtr{};
  }
  // From here on a classifier was asked for, so a name that does not resolve fails the build
  // instead of being skipped.
  auto entry = config::ResolveModel(a.cfg, agent_cfg.auto_plan_classifier);
  if (!entry) {
    return Fail(i18n::SayError(i18n::text::kBuildClassifierNotConfiguredFmt, agent_cfg.auto_plan_classifier));
  }
  auto p = NewProviderWithProxy(*entry, a.proxy, a.opts.ProviderTimeouts);
  if (!p)
    return Fail(
        i18n::SayError(i18n::text::kBuildClassifierFailedFmt, agent_cfg.auto_plan_classifier, p.error()));
  *price = priceOf(*entry);
  return *p;
}

Result<std::shared_ptr<control::GuardianSession>> newGuardian(const GuardianInputs& in) {
  return control::NewGuardianReviewer(guardian::NewSession(in.provider, in.registry, guardian::PolicyPrompt(),
                                                           in.model, in.pricing, in.temperature, in.sink));
}

}  // namespace

// Prepares the classifier first, so a misnamed one fails the build even when no planner is
// configured. The early returns below then leave the executor as the runner, which makeExecutor
// has already set.
Error makeRunner(Assembly& a) {
  std::shared_ptr<const provider::Pricing> classifier_price;
  provider::ProviderPtr classifier = TRY(classifierProvider(a, &classifier_price));
  // Auto-plan and the planner gate share the one classifier, and its usage counts
  // with the session.
  a.classifier = control::NewBillableProviderAutoPlanClassifier(classifier, classifier_price, a.sink);
  const std::string& planner_model = a.cfg.agent.planner_model;
  if (planner_model.empty() || a.economy) return {};
  auto entry = config::ResolveModel(a.cfg, planner_model);
  if (!entry) return i18n::SayError(i18n::text::kBuildPlannerNotConfiguredFmt, planner_model);
  // A planner with the executor's own model name is not set up, and the session runs on the
  // executor alone. Only the model names are compared here.
  if (entry->model == a.entry.model) return {};
  auto planner = NewProviderWithProxy(*entry, a.proxy, a.opts.ProviderTimeouts);
  if (!planner) return i18n::SayError(i18n::text::kBuildPlannerFailedFmt, planner_model, planner.error());
  agent::AgentOptions o = sharedAgentOptions(a);
  // The planner has its own step limit and context window; everything else in these options is
  // shared with the executor, including the gate.
  o.max_steps = a.cfg.agent.planner_max_steps;
  o.max_steps_key = "agent.planner_max_steps";
  o.context_window = entry->context_window;
  // A caller's seam receives the bare provider, which may be null, and its price; the default gate
  // uses the wrapped classifier that auto-plan also uses.
  agent::PlanDecision decide = a.opts.seams.plan_decision
                                   ? a.opts.seams.plan_decision(classifier, classifier_price, a.sink)
                                   : control::NewPlannerGate(a.classifier);
  // Takes the place of the executor as runner and holds it to carry out the work, so a.executor
  // stays set and the controller receives both. The planner's tools are derived from a.registry,
  // and its session begins with a separate prompt that includes the workspace memory.
  a.runner = agent::NewCoordinator(*planner, agent::NewSession(PlannerSystemPrompt(a.memory.get())),
                                   priceOf(*entry), agent::PlannerToolRegistry(a.registry), a.executor,
                                   a.sink, std::move(decide), a.cfg.agent.temperature, std::move(o));
  // With executor model "m1" and planner model "m2" the label is "m1 + planner m2".
  a.label = a.entry.model + " + planner " + entry->model;
  return {};
}

// The guardian is optional: each failure is reported as a warning and leaves a.guardian null, and
// the build goes on. That is why this step returns nothing.
void makeGuardian(Assembly& a) {
  const std::string& model = a.cfg.agent.guardian_model;
  // An empty setting means no guardian was wanted, so there is no notice.
  if (model.empty()) return;
  auto entry = config::ResolveModel(a.cfg, model);
  if (!entry) {
    log::Warn("guardian model is not a configured provider — guardian disabled", {{"model", model}});
    a.notice(event::Level::kWarn, i18n::SayF(i18n::text::kNoticeGuardianModelMissingFmt, model));
    return;
  }
  auto p = NewProviderWithProxy(*entry, a.proxy, a.opts.ProviderTimeouts);
  if (!p) {
    log::Warn("guardian provider construction failed — guardian disabled",
              {{"model", model}, {"err", p.error()}});
    a.notice(event::Level::kWarn, i18n::SayF(i18n::text::kNoticeGuardianFailedFmt, p.error()));
    return;
  }
  // The guardian's registry is filtered to read-only tools and also loses the names in
  // kGuardianDenied. The model field carries the configured reference, while the notice at the end
  // shows the resolved model name.
  GuardianInputs in{*p,
                    agent::FilterReadOnlyRegistry(a.registry, kGuardianDenied),
                    model,
                    priceOf(*entry),
                    a.cfg.agent.guardian_temperature,
                    a.sink};
  // A caller's guardian gets the same inputs as the built-in one, and its failure is handled in
  // the same way.
  auto g = a.opts.seams.guardian ? a.opts.seams.guardian(in) : newGuardian(in);
  if (!g) {
    a.notice(event::Level::kWarn, i18n::SayF(i18n::text::kNoticeGuardianFailedFmt, g.error()));
    return;
  }
  // Must be set before finish, where controllerOptions passes it to the controller.
  a.guardian = *g;
  a.notice(event::Level::kInfo, i18n::SayF(i18n::text::kNoticeGuardianEnabledFmt, entry->model));
}

}  // namespace kestrune::boot::detail
