// The runners behind the skill tools: each skill run is a sub-agent on the skill's
// model (or the session's), below the depth limit, with the session's own gate.
#include <algorithm>
#include <utility>

#include "agent/context_values.h"
#include "agent/gate_chain.h"
#include "agent/language.h"
#include "agent/subagent/registry.h"
#include "agent/subagent/run.h"
#include "agent/subagent/run_reference.h"
#include "agent/subagent/run_sink.h"
#include "base/format.h"
#include "base/strings.h"
#include "boot/delegation.h"
#include "skill/builtins.h"

namespace kestrune::boot {
namespace {

// What one skill run takes from its model. The runtime carries the provider, pricing and context
// window; model and effort stay empty when the skill has no profile, and prepareStoredRun passes
// them on in that form.
struct SkillModel {
  agent::SubagentRuntime runtime;
  std::string model;
  std::string effort;
};

// The skill's own model and effort when it has a profile, else the session's.
Result<SkillModel> skillModel(const DelegationValues& v, const skill::Skill& s, std::string_view label) {
  const config::Config* cfg = v.models->cfg.get();
  SkillModel m;
  m.model = subagentModelRef(cfg, s);
  m.effort = subagentEffortRef(cfg, s);
  // One of the two is enough: a skill that sets an effort but no model still goes through the
  // resolver, with an empty model reference.
  if (!m.model.empty() || !m.effort.empty()) {
    auto rt = subagentProviderResolver(v.models)(m.model, m.effort);
    if (!rt) return Fail(Errorf("%s %q profile: %w", label, s.name, rt.error()));
    m.runtime = std::move(*rt);
    return m;
  }
  m.runtime.provider = v.provider;
  // The price is copied to the heap so that the run options can share it instead of pointing into
  // the session's model entry. An entry without a price leaves pricing unset.
  if (v.models->entry.price)
    m.runtime.pricing = std::make_shared<const provider::Pricing>(*v.models->entry.price);
  m.runtime.context_window = v.models->entry.context_window;
  return m;
}

// Gives the depth the child will run at, and is called before a registry or session is made for
// it. A negative depth is treated like 0, so the child gets 1. With a limit of 2, a caller at
// depth 1 gets 2, while a caller at depth 2 would need 3 and fails.
Result<int64_t> childDepth(const Context& ctx, int64_t limit) {
  const int64_t depth = agent::SubagentDepthFromContext(ctx);
  const int64_t next = depth < 0 ? 1 : depth + 1;
  if (limit < next)
    return Fail(Errorf("subagent delegation depth limit reached (max_subagent_depth=%d)", limit));
  return next;
}

// The options both runners share. Pricing and context window follow the skill's model, while the
// gate, archive directory, keep policy and writer authority are the session's. The configuration
// may be null, and temperature and recent_keep are then 0.
agent::SubagentRunOptions runOptions(const DelegationValues& v, const Context& ctx, const SkillModel& m,
                                     int64_t depth) {
  const config::Config* cfg = v.models->cfg.get();
  agent::SubagentRunOptions o;
  o.renewable_checkpoints = true;
  o.usage_source = std::string(agent::kSubagentUsageSource);
  o.max_steps = subagentStepCap(v.max_steps);
  o.temperature = cfg ? cfg->agent.temperature : 0;
  o.pricing = m.runtime.pricing;
  o.context_window = m.runtime.context_window;
  o.gate = v.gate;
  o.recent_keep = cfg ? cfg->agent.recent_keep : 0;
  o.archive_dir = v.archive_dir;
  o.keep_policy = v.keep_policy;
  o.writer_authority = v.writer;
  o.reasoning_language = agent::ReasoningLanguageFromContext(ctx);
  o.subagent_depth = depth;
  o.max_subagent_depth = v.max_depth;
  o.tool_surface = v.tool_surface;
  o.sink = agent::NestedSink(ctx, event::Discard());
  return o;
}

// A stored run for a conversation with a session, else none.
Result<std::optional<agent::SubagentRun>> prepareStoredRun(const DelegationValues& v, const Context& ctx,
                                                           const skill::Skill& s, const SkillModel& m,
                                                           const agent::RegistryPtr& registry,
                                                           const std::string& cont, const std::string& fork) {
  const std::string parent = agent::ParentSession(ctx);
  // An empty optional is a success, not an error: runSkillSubagent then goes on with an unsaved
  // session, unless a continuation was asked for.
  if (!v.subagents || parent.empty()) return std::optional<agent::SubagentRun>{};
  // The request records the resolved identity, not the references in m, which may both be empty.
  const agent::SubagentIdentity id = subagentIdentityResolver(v.models)(m.model, m.effort);
  agent::SubagentRequest request{.kind = "skill",
                           .name = s.name,
                           .workspace_root = v.root,
                           .parent_session = parent,
                           .parent_tool_call_id = agent::CallContext(ctx).parent_call_id,
                           .system_prompt = s.body,
                           .registry = registry,
                           .model = id.model,
                           .effort = id.effort};
  // The caller has already refused the case where both are set, so the order of these tests
  // decides nothing. A failed preparation returns from here and the sub-agent never starts.
  if (!cont.empty()) return std::optional(TRY(v.subagents->PrepareContinue(cont, request)));
  if (!fork.empty()) return std::optional(TRY(v.subagents->PrepareLegacyForkFrom(fork, request)));
  return std::optional(TRY(v.subagents->PrepareFresh(request)));
}

// Does the work that can be refused first (model, depth, continuation, stored run), then runs the
// sub-agent, then records the outcome. Only a run with a stored entry is recorded; otherwise the
// answer or error goes back as it came.
Result<std::string> runSkillSubagent(const DelegationValues& v, const Context& ctx, const skill::Skill& in,
                                     std::string_view task, const skill::SubagentRunOptions& ro) {
  // The session values do not keep the registry alive; this pointer does, until the function
  // returns.
  const auto parent = v.registry.lock();
  const skill::Skill s = skill::WithCodeGraphTools(skill::CodeGraphReadTools(parent.get()), in);
  const SkillModel m = TRY(skillModel(v, s, "subagent skill"));
  const int64_t depth = TRY(childDepth(ctx, v.max_depth));
  auto registry = agent::SubagentToolRegistryForDepth(parent, s.allowed_tools, depth, v.max_depth);
  // Trimmed first, so that an argument of spaces counts as not given and neither clashes with the
  // other nor asks for a continuation.
  const std::string cont(strings::TrimSpace(ro.continue_from));
  const std::string fork(strings::TrimSpace(ro.fork_from));
  if (!cont.empty() && !fork.empty()) {
    return Fail(Error::New("continue_from and fork_from are mutually exclusive; pass only continue_from"));
  }
  // The run (and the lock on its transcript) is released when it goes out of scope.
  std::optional<agent::SubagentRun> stored = TRY(prepareStoredRun(v, ctx, s, m, registry, cont, fork));
  // Without this check, a request to continue would quietly start a new conversation that knows
  // nothing of the earlier one.
  if (!stored && (!cont.empty() || !fork.empty())) {
    return Fail(Error::New("subagent continuation requires a persisted session; none is active in this run"));
  }
  agent::SessionPtr session = stored ? stored->session : agent::NewSession(s.body);
  auto answer = agent::RunSubAgentWithSession(ctx, m.runtime.provider, registry, session, task,
                                              runOptions(v, ctx, m, depth));
  if (!stored) return answer;
  // The failure is written to the store even though the caller gets an error anyway. An error from
  // that write is joined to the run's own, so neither hides the other.
  if (!answer) return Fail(Join({answer.error(), v.subagents->SaveFailed(&*stored)}));
  // An answer that cannot be recorded as completed is not returned: the run is marked failed and
  // the caller gets the save error.
  if (Error err = v.subagents->SaveCompleted(&*stored)) {
    return Fail(Join({err, v.subagents->SaveFailed(&*stored)}));
  }
  return agent::FormatSubagentRunResult(*answer, &*stored, false);
}

// Uses a new session for each call and never touches v.subagents, so there is no earlier run to
// pick up; both continuation options are refused before other work.
Result<std::string> runReadOnlySkill(const DelegationValues& v, const Context& ctx, const skill::Skill& in,
                                     std::string_view task, const skill::SubagentRunOptions& ro) {
  if (!strings::TrimSpace(ro.continue_from).empty() || !strings::TrimSpace(ro.fork_from).empty()) {
    return Fail(Error::New("read_only_skill does not support continue_from/fork_from"));
  }
  const auto parent = v.registry.lock();
  const skill::Skill s = skill::WithCodeGraphTools(skill::CodeGraphReadTools(parent.get()), in);
  const SkillModel m = TRY(skillModel(v, s, "read-only subagent skill"));
  const int64_t depth = TRY(childDepth(ctx, v.max_depth));
  auto registry =
      agent::ReadOnlySubagentToolRegistryForDepth(parent, s.allowed_tools, depth, v.max_depth, v.root);
  // A skill may allow only tools that the read-only registry leaves out. It fails here by name,
  // before a model is called with nothing to use.
  if (!registry || registry->Len() == 0) {
    return Fail(Errorf("read_only_skill: skill %q has no read-only tools available", s.name));
  }
  agent::SubagentRunOptions opts = runOptions(v, ctx, m, depth);
  // runOptions does not set these four, so without a configuration they keep the defaults of the
  // options type.
  if (const config::Config* cfg = v.models->cfg.get()) {
    opts.soft_compact_ratio = cfg->agent.soft_compact_ratio;
    opts.tool_result_snip_ratio = cfg->agent.tool_result_snip_ratio;
    opts.compact_ratio = cfg->agent.compact_ratio;
    opts.compact_force_ratio = cfg->agent.compact_force_ratio;
  }
  auto session = agent::NewSession(readOnlySkillPrompt() + s.body);
  return agent::RunSubAgentWithSession(ctx, m.runtime.provider, registry, session, task, opts);
}

}  // namespace

// Half the session's cap, but at least 5: 40 gives 20, while 7 halves to 3 and is raised to 5.
// Zero or a negative cap passes through unchanged, so the minimum does not apply to it.
int64_t subagentStepCap(int64_t session_cap) {
  return session_cap <= 0 ? session_cap : std::max<int64_t>(5, session_cap / 2);
}

// The returned runner holds its own share of the values and can outlive the caller's. They must
// not be null, since each call dereferences them.
skill::SubagentRunner skillSubagentRunner(std::shared_ptr<const DelegationValues> values) {
  return [v = std::move(values)](const Context& ctx, const skill::Skill& s, std::string_view task,
                                 const skill::SubagentRunOptions& ro) {
    return runSkillSubagent(*v, ctx, s, task, ro);
  };
}

skill::SubagentRunner readOnlySkillRunner(std::shared_ptr<const DelegationValues> values) {
  return [v = std::move(values)](const Context& ctx, const skill::Skill& s, std::string_view task,
                                 const skill::SubagentRunOptions& ro) {
    return runReadOnlySkill(*v, ctx, s, task, ro);
  };
}

}  // namespace kestrune::boot
