// The project's host checks as its instruction documents declare them: under a heading
// "Kestrune host checks", one bullet "verify: <command>" per check. The session
// assembly extracts them once; the agent hands a copy to every tool call, and the step
// sign-off refuses a step while a check has no successful run after the step's writes.
//
//   memory::Set set = memory::Load(workspace_root, user_dir);
//   agent_options.project_checks = instruction::ExtractHostChecks(set.docs);
//   ... in a tool: for (const auto& check : instruction::FromContext(ctx)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "evidence/host_checks.h"
#include "memory/docs.h"

namespace kestrune::instruction {

using evidence::VerifyCheck;

// The checks of the documents, in load order and document order, each command once
// (the first declaration wins). Malformed headings and bullets are ordinary text.
std::vector<VerifyCheck> ExtractHostChecks(const std::vector<memory::Source>& sources);

// A child of ctx carrying a copy of checks; ctx itself when there are none.
Context WithChecks(const Context& ctx, const std::vector<VerifyCheck>& checks);
// A copy of the checks ctx carries; empty when it carries none.
std::vector<VerifyCheck> FromContext(const Context& ctx);

namespace detail {
// The text of a Markdown ATX heading ("## Title ##" gives "Title"); none for a line
// that is no heading or whose text is empty.
std::optional<std::string> markdownHeading(std::string_view line);
// The command of a "- verify: cmd" or "* VERIFY: cmd" bullet; none for other lines
// and for an empty command.
std::optional<std::string> verifyBullet(std::string_view line);
}  // namespace detail

}  // namespace kestrune::instruction
