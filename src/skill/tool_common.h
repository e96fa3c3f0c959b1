// What the skill tools share: decoding the arguments, finding the named skill with
// the error texts the model learns from, the profile of a sub-agent run, and calling
// a runner so that a throwing one becomes an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_batch.h"
#include "base/json.h"
#include "skill/tools.h"

namespace kestrune::skill::detail {

Result<Json> decodeArgs(std::string_view args);
std::string stringField(const Json& args, std::string_view key);

// "unknown skill ..." with every listed name.
Error unknownSkill(const Store& store, std::string_view name);

// The skill a call names after cleaning, for attribution and profiles; none when the
// arguments do not decode or name nothing.
std::optional<Skill> namedSkill(const Store* store, std::string_view args);

std::optional<event::Profile> profileForSkill(const std::optional<Skill>& s, const ProfileResolver& resolver);

// A tool call's outcome from a result text or an error.
tool::ExecuteResult executeResult(Result<std::string> r);

Result<std::string> callRunner(const SubagentRunner& runner, const Context& ctx, const Skill& s,
                               std::string_view task, const SubagentRunOptions& opts);

// A tool that names its skill and may run it in a sub-agent.
class SkillRunningTool : public tool::Tool, public tool::UsageAttributor, public agent::ProfileResolver {
 public:
  SkillRunningTool(std::shared_ptr<const Store> store, SubagentRunner runner, skill::ProfileResolver resolver)
      : store_(std::move(store)), runner_(std::move(runner)), resolver_(std::move(resolver)) {}

 protected:
  std::shared_ptr<const Store> store_;
  SubagentRunner runner_;
  skill::ProfileResolver resolver_;
};

}  // namespace kestrune::skill::detail
