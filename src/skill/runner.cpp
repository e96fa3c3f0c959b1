// Both runners widen the built-in code readers with the session's code-graph tools
// before anything else, so the narrowing to allowed tools keeps them.
#include "skill/runner.h"

#include "agent/gate_chain.h"
#include "agent/subagent/registry.h"
#include "agent/subagent/run_depth.h"
#include "agent/subagent/task_tool.h"
#include "base/format.h"
#include "skill/builtins.h"
#include "skill/tool_common.h"

namespace kestrune::skill {
namespace {

// What both runners need before they build tools and a session. The skill is the widened copy, so
// later steps must use it and not the one passed in.
struct Prepared {
  Skill skill;
  provider::ProviderPtr provider;
  int64_t depth = 0;
  int64_t max_depth = 0;
};

// Widens the skill, gets its model client and checks the depth, in that order. The label begins
// the model errors, as in: subagent skill "audit" profile: no provider "audit-model".
Result<Prepared> prepare(const RunnerConfig& c, const Context& ctx, const Skill& s, std::string_view label) {
  Prepared p;
  p.skill = WithCodeGraphTools(CodeGraphReadTools(c.registry.get()), s);
  auto profile = detail::profileForSkill(p.skill, c.resolver);
  if (!c.provider_for) return Fail(Errorf("%s %q profile: no model is configured", label, s.name));
  auto prov = c.provider_for(profile);
  if (!prov) return Fail(Errorf("%s %q profile: %w", label, s.name, prov.error()));
  p.provider = *prov;
  int64_t limit = c.child.max_subagent_depth;
  // A limit of 0 means "not set" and takes the default; other values go through the normalizer.
  p.max_depth = limit == 0 ? agent::kDefaultMaxSubagentDepth : agent::NormalizeMaxSubagentDepth(limit);
  // The child is one level below its caller, and a negative depth counts as 0. With a limit of 2,
  // a caller at depth 1 gets a child at 2, which runs; a caller at 2 would need 3 and is refused.
  p.depth = std::max<int64_t>(0, agent::SubagentDepthFromContext(ctx)) + 1;
  if (p.depth > p.max_depth) {
    return Fail(Errorf("subagent delegation depth limit reached (max_subagent_depth=%d)", p.max_depth));
  }
  return p;
}

Result<std::string> run(const RunnerConfig& c, const Context& ctx, const Prepared& p,
                        const std::shared_ptr<tool::Registry>& tools, const agent::SessionPtr& session,
                        std::string_view task) {
  // Works on a copy, since the config is shared by all calls of the runner and the depths differ
  // from call to call.
  agent::SubagentRunOptions opts = c.child;
  opts.subagent_depth = p.depth;
  opts.max_subagent_depth = p.max_depth;
  try {
    // The depth goes into the context as well as the options: prepare reads it from the context
    // when this child delegates in turn.
    return agent::RunSubAgentWithSession(agent::WithSubagentDepth(ctx, p.depth), p.provider, tools, session,
                                         task, opts);
  } catch (...) {
    // Exceptions from the agent loop become an error result here, so callers have one way of
    // failing to handle.
    return Fail(ErrorFromCurrentException());
  }
}

}  // namespace

SubagentRunner NewSubagentRunner(RunnerConfig config) {
  return [c = std::move(config)](const Context& ctx, const Skill& s, std::string_view task,
                                 const SubagentRunOptions& refs) -> Result<std::string> {
    Prepared p = TRY(prepare(c, ctx, s, "subagent skill"));
    // Checked here as well as in run_skill, because a runner can also be called directly.
    if (!refs.continue_from.empty() && !refs.fork_from.empty()) {
      return Fail(Error::New("continue_from and fork_from are mutually exclusive; pass only continue_from"));
    }
    agent::SessionPtr session;
    if (!refs.continue_from.empty() || !refs.fork_from.empty()) {
      if (!c.open_transcript)
        return Fail(Error::New("subagent continuation is not available in this session"));
      // A continued run takes its session from the config's callback, so the skill's body is not
      // set as system text here; the callback gets the widened skill.
      session = TRY(c.open_transcript(p.skill, refs));
    } else {
      session = agent::NewSession(p.skill.body);
    }
    auto tools = agent::SubagentToolRegistryForDepth(c.registry, p.skill.allowed_tools, p.depth, p.max_depth);
    return run(c, ctx, p, tools, session, task);
  };
}

SubagentRunner NewReadOnlySubagentRunner(RunnerConfig config) {
  return [c = std::move(config)](const Context& ctx, const Skill& s, std::string_view task,
                                 const SubagentRunOptions& refs) -> Result<std::string> {
    // Refused before prepare, so a call with a reference never asks for a model client.
    if (!refs.continue_from.empty() || !refs.fork_from.empty()) {
      return Fail(Error::New("read_only_skill does not support continue_from/fork_from"));
    }
    Prepared p = TRY(prepare(c, ctx, s, "read-only subagent skill"));
    auto tools = agent::ReadOnlySubagentToolRegistryForDepth(c.registry, p.skill.allowed_tools, p.depth,
                                                             p.max_depth, c.child.workspace_root);
    // The preamble comes before the skill's body, so the read-only rules are the first thing the
    // model reads. They only instruct; the tools it can use come from the registry built above.
    auto session =
        agent::NewSession(std::string(kReadOnlyPreamble) + "\n\nSkill instructions:\n\n" + p.skill.body);
    return run(c, ctx, p, tools, session, task);
  };
}

}  // namespace kestrune::skill
