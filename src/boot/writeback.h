// Making a user's "always allow" decisions permanent: a permission rule, the undoing
// of one, an MCP tool trusted as read-only in plan mode, and a shell command prefix
// trusted as read-only in plan mode, each written to the settings file it belongs
// in. Every call reads the file afresh inside the file's write lock and writes
// inside the same lock, so what another tab or process stored meanwhile is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/remembered_permissions.h"

namespace kestrune::boot {

// The file a remembered rule or command goes to: root's "kestrune.toml" (existing or
// not) for a non-blank root; else the file a save of the working directory's
// settings goes to, or "kestrune.toml" in the working directory when there is none.
std::string rememberPermissionConfigPath(std::string_view root);

// The first stored rule (trimmed) that already allows whatever rule allows, or "".
std::string coveredPermissionRule(const std::vector<std::string>& stored, std::string_view rule);
// The stored rules without blank entries and without those that rule makes redundant.
std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& stored,
                                                     std::string_view rule);
// The first stored command whose words lead prefix's words, as words joined by single
// spaces, or "".
std::string coveredPlanModeReadOnlyCommand(const std::vector<std::string>& stored, std::string_view prefix);

control::RememberResult rememberPermissionRule(std::string_view root, std::string_view rule);
// Drops every allow entry equal to rule after trimming; a rule only covered by
// another is not saved and so cannot be forgotten.
Error forgetPermissionRule(std::string_view root, std::string_view rule);
control::MCPReadOnlyTrustResult rememberMCPReadOnlyTrust(std::string_view root, std::string_view server,
                                                         std::string_view tool);
control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(std::string_view root,
                                                                            std::string_view prefix);

}  // namespace kestrune::boot
