// run_skill, read_only_skill and read_skill: one skill by name, inline skills pinned
// into the result, sub-agent skills handed to a runner (or refused by read_skill).
#include "base/format.h"
#include "base/strings.h"
#include "skill/index.h"
#include "skill/tool_common.h"

namespace kestrune::skill {
namespace {
using detail::decodeArgs;
using detail::stringField;

// Only name is required here, because whether arguments are needed depends on the skill found; run
// makes that check once it knows the kind.
constexpr std::string_view kRunSchema = R"({
  "type": "object",
  "properties": {
    "name": {
      "type": "string",
      "description": "Skill identifier exactly as shown in the pinned Skills index (e.g. 'explore', 'review'). Case-sensitive; do not include the [🧬 subagent] tag."
    },
    "arguments": {
      "type": "string",
      "description": "Free-form arguments. For inline skills they are appended as an 'Arguments:' line. Required for subagent skills, where they become the subagent's entire task."
    },
    "continue_from": {
      "type": "string",
      "description": "Optional: continue a prior compatible subagent transcript (subagent skills only). Pass only the 'sa_...' value from the prior result's 'Subagent reference: ...' line."
    }
  },
  "required": ["name"]
})";

// No continuation field is offered: each read-only sub-agent run starts a new transcript.
constexpr std::string_view kReadOnlySchema = R"({
  "type": "object",
  "properties": {
    "name": {
      "type": "string",
      "description": "Skill identifier exactly as shown in the index; do not include the [🧬 subagent] tag."
    },
    "arguments": {
      "type": "string",
      "description": "Appended as an 'Arguments:' line for inline skills. Required for subagent skills, where it becomes the read-only subagent's entire task."
    }
  },
  "required": ["name"]
})";

// Arguments stay optional because this tool returns inline skills only, which can be read without
// a task.
constexpr std::string_view kReadSchema = R"({
  "type": "object",
  "properties": {
    "name": {
      "type": "string",
      "description": "Identifier of an inline skill exactly as shown in the index; do not include the tag."
    },
    "arguments": {
      "type": "string",
      "description": "Optional; appended as an 'Arguments:' line."
    }
  },
  "required": ["name"]
})";

// One decoded request. It owns its copy of the skill, so a later change to the files on disk does
// not affect a call already under way.
struct Call {
  Skill skill;
  std::string arguments;
  SubagentRunOptions refs;
};

// Steps shared by the three tools: decode, clean the name, find the skill.
Result<Call> lookUp(const Store& store, std::string_view tool_name, std::string_view args) {
  // Arguments that fail to decode end the call here, before the store is searched.
  Json a = TRY(decodeArgs(args));
  std::string raw = stringField(a, "name");
  std::string name = detail::cleanSkillName(raw);
  if (name.empty()) {
    // The message quotes the raw text, since the cleaned name is empty and would not show the
    // caller what was sent.
    return Fail(Errorf("%s requires a 'name' argument (got %q, which is just a marker/tag)", tool_name, raw));
  }
  // Read walks the skill folders again on each call, so a skill added or edited during the session
  // is found without a restart.
  auto s = store.Read(name);
  if (!s) return Fail(detail::unknownSkill(store, name));
  // Trimming matters for the later checks: arguments of "  " become empty and are then refused for
  // a sub-agent skill, and a blank reference counts as none.
  return Call{std::move(*s),
              std::string(strings::TrimSpace(stringField(a, "arguments"))),
              {std::string(strings::TrimSpace(stringField(a, "continue_from"))),
               std::string(strings::TrimSpace(stringField(a, "fork_from")))}};
}

// A tool whose arguments name the skill: calls are counted to that skill, and a
// sub-agent run of it has the skill's profile.
class NamedSkillTool : public detail::SkillRunningTool {
 public:
  using SkillRunningTool::SkillRunningTool;
  // Finds the skill from the raw arguments on its own, apart from Execute. A name that finds
  // nothing gives an empty attribution rather than an error.
  tool::UsageAttribution UsageAttribution(std::string_view args) const override {
    auto s = detail::namedSkill(store_.get(), args);
    return s ? tool::UsageAttribution{"skill", s->name} : tool::UsageAttribution{};
  }
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override {
    return detail::profileForSkill(detail::namedSkill(store_.get(), args), resolver_);
  }
};

// Runs inline and sub-agent skills alike. It reports itself as not read-only because a sub-agent
// may be given writing tools, even though an inline call only returns text.
class RunSkillTool : public NamedSkillTool {
 public:
  using NamedSkillTool::NamedSkillTool;
  std::string Name() const override { return "run_skill"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kRunSchema); }
  std::string Description() const override {
    return "Invoke a playbook from the Skills index pinned in the system prompt. For the built-in subagent "
           "skills "
           "(explore / research / review / security_review) prefer the dedicated top-level tools of the same "
           "name. Pass `name` as the bare identifier, not the `[🧬 subagent]` tag. Tagged skills spawn an "
           "isolated subagent and only its final distilled answer returns, so `arguments` must describe the "
           "concrete task; untagged skills are inlined and their body becomes a tool result to read and "
           "follow.";
  }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return detail::executeResult(run(ctx, args));
  }

 private:
  // Checks go from the request to the session: references first, then the kind of skill, the
  // runner, and the task. The first one that fails decides the message the model sees.
  Result<std::string> run(const Context& ctx, std::string_view args) const {
    Call c = TRY(lookUp(*store_, "run_skill", args));
    // Tested before the kind of skill, so an inline skill called with both references gets this
    // message and not the one about runAs.
    if (!c.refs.continue_from.empty() && !c.refs.fork_from.empty()) {
      return Fail(Error::New(
          "run_skill: continue_from and fork_from are mutually exclusive; pass only continue_from"));
    }
    // Inline skills finish in this branch and never touch the runner, so they work in a session
    // that has none.
    if (!c.skill.IsSubagent()) {
      // An inline skill has no transcript to continue. Refusing tells the model its reference had
      // no effect, where ignoring it would hide that.
      if (!c.refs.continue_from.empty() || !c.refs.fork_from.empty()) {
        return Fail(Error::New("run_skill: subagent continuation is only valid for runAs=subagent skills"));
      }
      return RenderInline(c.arguments, c.skill);
    }
    // An empty std::function throws when called, so it is tested first and reported as an ordinary
    // tool error.
    if (!runner_) {
      return Fail(
          Errorf("run_skill: skill %q is runAs=subagent but no subagent runner is configured in this session",
                 c.skill.name));
    }
    // The arguments are the sub-agent's whole task, as it does not see the parent's conversation.
    // An empty one would start a run with nothing to do.
    if (c.arguments.empty()) {
      return Fail(
          Errorf("run_skill: skill %q is a subagent and requires 'arguments' — the subagent has no other "
                 "context, so describe the concrete task",
                 c.skill.name));
    }
    // By now at most one of the two references is set; with neither set, the runner starts a new
    // transcript.
    return detail::callRunner(runner_, ctx, c.skill, c.arguments, c.refs);
  }
};

// Answers true to both ReadOnly and PlanModeSafe, which holds only if the runner it is given is a
// read-only one. The class cannot check that, so whoever builds the tool must pass the runner from
// NewReadOnlySubagentRunner.
class ReadOnlySkillTool : public NamedSkillTool, public tool::PlanModeClassifier {
 public:
  using NamedSkillTool::NamedSkillTool;
  std::string Name() const override { return "read_only_skill"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  std::string Schema() const override { return std::string(kReadOnlySchema); }
  std::string Description() const override {
    return "Invoke a skill in read-only mode. Inline skills are loaded like with `read_skill`; tagged skills "
           "run "
           "in an isolated ephemeral read-only subagent with only read-only research tools and safe "
           "foreground "
           "bash — no writes, installers, memory mutation, continuation or fork, background jobs or "
           "writer-capable delegation. Read-only nested delegation may be available until "
           "\"max_subagent_depth\" "
           "is reached. Pass the bare name and the concrete task as `arguments`.";
  }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return detail::executeResult(run(ctx, args));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view args) const {
    Call c = TRY(lookUp(*store_, "read_only_skill", args));
    // Rendering only returns text, so inline skills need neither a runner nor arguments here.
    if (!c.skill.IsSubagent()) return RenderInline(c.arguments, c.skill);
    if (!runner_) {
      return Fail(
          Errorf("read_only_skill: skill %q is runAs=subagent but no read-only subagent runner is "
                 "configured in this session",
                 c.skill.name));
    }
    if (c.arguments.empty()) {
      return Fail(
          Errorf("read_only_skill: skill %q is a subagent and requires 'arguments' — the subagent has no "
                 "other context, so describe the concrete read-only task",
                 c.skill.name));
    }
    // Passes empty references whatever the call contained, because the read-only runner refuses a
    // call that has one.
    return detail::callRunner(runner_, ctx, c.skill, c.arguments, {});
  }
};

// Derives from Tool directly and not from NamedSkillTool, since it starts no sub-agent and so
// needs no runner or profile resolver.
class ReadSkillTool : public tool::Tool {
 public:
  explicit ReadSkillTool(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  std::string Name() const override { return "read_skill"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kReadSchema); }
  std::string Description() const override {
    return "Load an inline playbook from the Skills index into your context WITHOUT running anything — the "
           "skill "
           "body returns as a tool result you read and follow. It is read-only, so unlike run_skill it works "
           "in "
           "plan mode. Pass the bare identifier. Subagent skills are rejected: use run_skill or the "
           "dedicated "
           "tool for them.";
  }
  tool::ExecuteResult Execute(const Context&, std::string_view args) const override {
    auto c = lookUp(*store_, "read_skill", args);
    // Execute returns an ExecuteResult and not a Result, so the lookup error is passed on by hand
    // instead of through TRY.
    if (!c) return {"", c.error()};
    // Refused even though the body could be shown: it is written as the system text of a separate
    // agent, not as steps for the reader.
    if (c->skill.IsSubagent()) {
      return {"",
              Errorf("read_skill: skill %q is a subagent and must be executed, not read — use run_skill (or "
                     "the dedicated %s tool)",
                     c->skill.name, c->skill.name)};
    }
    return {RenderInline(c->arguments, c->skill), {}};
  }

 private:
  // Shared and const: several tools hold the same store and none can change it through this
  // pointer.
  std::shared_ptr<const Store> store_;
};

}  // namespace

// The runner may be empty: inline skills still work, and sub-agent skills then fail with a message
// saying that none is configured.
tool::ToolPtr NewRunSkillTool(std::shared_ptr<const Store> store, SubagentRunner runner,
                              ProfileResolver resolver) {
  return std::make_shared<RunSkillTool>(std::move(store), std::move(runner), std::move(resolver));
}

// Expects a read-only runner; one from NewSubagentRunner would be accepted by the type but would
// break what the tool says about itself.
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<const Store> store, SubagentRunner runner,
                                   ProfileResolver resolver) {
  return std::make_shared<ReadOnlySkillTool>(std::move(store), std::move(runner), std::move(resolver));
}

tool::ToolPtr NewReadSkillTool(std::shared_ptr<const Store> store) {
  return std::make_shared<ReadSkillTool>(std::move(store));
}

}  // namespace kestrune::skill
