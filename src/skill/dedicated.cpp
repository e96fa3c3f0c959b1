// explore, research, review and security_review: a top-level tool for each built-in
// sub-agent skill, so the model need not go through run_skill for them.
#include "base/format.h"
#include "base/strings.h"
#include "skill/tool_common.h"

namespace kestrune::skill {
namespace {

// The tool and skill names are kept apart because they can differ: the tool security_review runs
// the skill security-review. The task text becomes the description of the tool's one required
// argument.
struct Dedicated {
  std::string_view tool;
  std::string_view skill;
  std::string_view description;
  std::string_view task;
};

// The skill names must match those in BuiltinSkills, since they are the keys for each store
// lookup. A row whose skill the store does not know yields no tool.
constexpr Dedicated kDedicated[] = {
    {"explore", "explore",
     "Run a focused read-only codebase investigation in an isolated subagent. Use it for broad survey "
     "questions "
     "across many files ('find all places that X', 'how does Y work across the project', 'audit Z'). Returns "
     "one "
     "distilled answer with file:line citations; its reads and reasoning never enter your context, unlike "
     "chained "
     "read_file calls.",
     "A concrete investigation question. The subagent has none of your context, so make the prompt "
     "self-contained and name the symbol, pattern or behaviour to survey."},
    // Its example compares a project's code with the design document it was built to.
    {"research", "research",
     "Combine web_fetch + code reading in an isolated subagent. Use it for answers that need both an "
     "external "
     "reference and local verification ('is X supported by lib Y', 'compare our impl against the spec'). "
     "Returns "
     "one synthesis citing code (file:line) and web (URL).",
     "A concrete research question naming the external thing to look up and the local code to compare "
     "against."},
    {"review", "review",
     "Review the pending changes (current branch diff) in an isolated subagent, flagging correctness, "
     "security, "
     "missing tests and hidden behaviour changes per file:line. Read-only: you decide what to act on. Use it "
     "before a PR-shaped change or after a multi-step edit.",
     "What to focus the review on (e.g. 'focus on the auth changes' or 'general'); the subagent reads the "
     "diff "
     "itself."},
    {"security_review", "security-review",
     "Security-focused review of the current branch diff in an isolated subagent, covering injection, authz, "
     "secrets, deserialization, path traversal and crypto, severity-tagged. Read-only. Use it for changes "
     "that "
     "touch auth, input parsing, file IO or external requests.",
     "An optional scope hint (e.g. 'focus on token handling in internal/auth/') or 'full' for everything in "
     "the "
     "diff."},
};

// One class serves all rows of the table; the row decides the name, the texts and the skill to
// run. The store is asked for the skill on each use, so the tool holds no copy of it.
class SubagentSkillTool : public detail::SkillRunningTool {
 public:
  SubagentSkillTool(const Dedicated& d, std::shared_ptr<const Store> store, SubagentRunner runner,
                    skill::ProfileResolver resolver)
      : SkillRunningTool(std::move(store), std::move(runner), std::move(resolver)), d_(d) {}
  std::string Name() const override { return std::string(d_.tool); }
  bool ReadOnly() const override { return false; }
  std::string Description() const override { return std::string(d_.description); }
  std::string Schema() const override {
    std::string task;
    // Writes the text as a quoted and escaped JSON string, which is why the literals around it
    // have no quotes at the joins. Quotes inside a description therefore cannot break the schema.
    AppendJsonString(task, d_.task);
    // The schema offers continue_from but not fork_from, although run() reads both.
    return R"({"type":"object","properties":{"task":{"type":"string","description":)" + task +
           R"(},"continue_from":{"type":"string","description":"Optional: continue a prior compatible subagent transcript. Pass only the 'sa_...' value from the prior result's 'Subagent reference: ...' line."}},"required":["task"]})";
  }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return detail::executeResult(run(ctx, args));
  }
  // Usage is credited to the skill just when it would run as a subagent. A missing or inline skill
  // gives an empty attribution, in line with the cases that run() refuses.
  tool::UsageAttribution UsageAttribution(std::string_view) const override {
    auto s = store_->Read(d_.skill);
    return s && s->IsSubagent() ? tool::UsageAttribution{"skill", s->name} : tool::UsageAttribution{};
  }
  std::optional<event::Profile> ResolveProfile(std::string_view) const override {
    return detail::profileForSkill(store_->Read(d_.skill), resolver_);
  }

 private:
  // The checks go from the arguments to the skill and then to the session, and the first failure
  // is returned as the error. By the time the runner is called, the task is not blank, the skill
  // is present and a subagent, and the runner is set.
  Result<std::string> run(const Context& ctx, std::string_view args) const {
    Json a = TRY(detail::decodeArgs(args));
    // Trimmed before the test, so a task of spaces is refused like a missing one.
    std::string task(strings::TrimSpace(detail::stringField(a, "task")));
    if (task.empty()) {
      return Fail(
          Errorf("%s requires a non-empty 'task' argument — describe the concrete question", d_.tool));
    }
    // Checked again although BuiltinSubagentTools saw the skill when it made the tool: this call
    // relies on what the store returns now.
    auto s = store_->Read(d_.skill);
    if (!s) return Fail(Errorf("%s: built-in skill %q is not registered", d_.tool, d_.skill));
    // A user's skill of the same name may replace the built-in one and run inline. It has no
    // subagent to start, so the model is sent to run_skill.
    if (!s->IsSubagent()) {
      return Fail(
          Errorf("%s: skill %q is overridden as inline; invoke it via run_skill instead", d_.tool, d_.skill));
    }
    if (!runner_) return Fail(Errorf("%s: no subagent runner is configured in this session", d_.tool));
    SubagentRunOptions refs{std::string(strings::TrimSpace(detail::stringField(a, "continue_from"))),
                            std::string(strings::TrimSpace(detail::stringField(a, "fork_from")))};
    // Blank values count as absent after trimming, so the pair is refused just when both hold
    // text. A single one is passed on to the runner.
    if (!refs.continue_from.empty() && !refs.fork_from.empty()) {
      return Fail(
          Errorf("%s: continue_from and fork_from are mutually exclusive; pass only continue_from", d_.tool));
    }
    return detail::callRunner(runner_, ctx, *s, task, refs);
  }

  // A reference, so the row must outlive the tool. The rows of kDedicated do, having static
  // storage; a temporary would not.
  const Dedicated& d_;
};

}  // namespace

// Gives one tool for each row whose skill the store knows, in table order. A null store gives
// none. A skill that was made inline, or a missing runner, does not remove the tool: the call then
// returns an error that explains why.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<const Store> store, SubagentRunner runner,
                                                ProfileResolver resolver) {
  std::vector<tool::ToolPtr> out;
  if (!store) return out;
  for (const Dedicated& d : kDedicated) {
    // The tools share one store, while each gets its own copy of the runner and the resolver.
    if (store->Read(d.skill)) out.push_back(std::make_shared<SubagentSkillTool>(d, store, runner, resolver));
  }
  return out;
}

}  // namespace kestrune::skill
