// The tools through which the model runs, reads and installs skills. Each looks its
// skill up in the store at the moment of the call; inline skills come back in their
// pinned form, sub-agent skills go to a runner the session supplies and only its
// final answer returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestrune::skill {

// At most one is set.
struct SubagentRunOptions {
  std::string continue_from;
  std::string fork_from;
  bool operator==(const SubagentRunOptions&) const = default;
};

using SubagentRunner = std::function<Result<std::string>(
    const Context& ctx, const Skill& s, std::string_view task, const SubagentRunOptions& opts)>;
// The model and effort of a sub-agent run of s, or none.
using ProfileResolver = std::function<std::optional<event::Profile>(const Skill& s)>;
using InstalledHook =
    std::function<void(std::string_view name, std::string_view path, std::string_view scope)>;

// Runner, resolver and hook may be empty.
tool::ToolPtr NewRunSkillTool(std::shared_ptr<const Store> store, SubagentRunner runner,
                              ProfileResolver resolver);
tool::ToolPtr NewReadOnlySkillTool(std::shared_ptr<const Store> store, SubagentRunner runner,
                                   ProfileResolver resolver);
tool::ToolPtr NewReadSkillTool(std::shared_ptr<const Store> store);
tool::ToolPtr NewInstallSkillTool(std::shared_ptr<const Store> store, InstalledHook hook);

// explore, research, review and security_review, for those of their skills the store
// finds now, in that order.
std::vector<tool::ToolPtr> BuiltinSubagentTools(std::shared_ptr<const Store> store, SubagentRunner runner,
                                                ProfileResolver resolver = nullptr);

// The text of a new SKILL.md; every header value is a YAML double-quoted scalar, so
// punctuation in a description cannot change what the header means.
std::string RenderSkillFile(std::string_view name, std::string_view description, std::string_view body,
                            std::string_view run_as, std::string_view model, std::string_view effort,
                            const std::vector<std::string>& allowed_tools);

namespace detail {
std::string cleanSkillName(std::string_view name);
}

}  // namespace kestrune::skill
