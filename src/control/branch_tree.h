// How the sessions of one session directory are named and drawn: the short ids a
// person reads and types, the titles and the text tree of parents and children, and
// the lookup that turns what a person typed into one listed session.
//
//   auto list = TRY(agent::ListBranches(dir));
//   std::string tree = FormatBranchTree(list, agent::BranchID(current_path));
//   agent::BranchInfo target = TRY(resolveBranch(list, "0316-142501"));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/session_list.h"
#include "base/error.h"

namespace kestrune::control {

// Every run of white space one blank, none at the ends; past max code points (max >
// 0) the first max-1 and "...", or the first one alone for a max of 1.
std::string oneLineBranch(std::string_view text, size_t max);
// "MMDD-hhmmss[.mmm]" for an id named from its creation time, else the id on one
// line, at most 18 characters.
std::string shortBranchID(std::string_view id);
// A short label for a name or preview that is a JSON document, which would make a
// poor title.
std::optional<std::string> structuredBranchLabel(std::string_view text);
// The name, else the preview, fitted to the width left at depth.
std::string branchTitle(int depth, const agent::BranchInfo& branch);
// "name (id)", or the id alone when the name is blank.
std::string branchDisplayName(const agent::BranchInfo& branch);
std::string turnText(int64_t turns);

// One line per session under its parent; a session whose parent is not listed is a
// root, and sessions caught in a cycle of parents come last, each shown once.
std::string FormatBranchTree(const std::vector<agent::BranchInfo>& branches, std::string_view current_id);

// The session query names: its id in any case at once, else the only session whose
// name, id prefix or short-id prefix matches (case ignored), or whose path it is.
Result<agent::BranchInfo> resolveBranch(const std::vector<agent::BranchInfo>& branches,
                                        std::string_view query);

}  // namespace kestrune::control
