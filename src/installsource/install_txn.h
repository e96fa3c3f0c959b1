// The locks and leftovers of skill installs and removals, which change an install
// root in one step (fileutil/sibling.h): a skill is built under a hidden sibling name
// beside its target (".<name>.staging-XXXXXX"), flushed and renamed into place; one
// that goes is renamed aside (".<name>.removing-XXXXXX") before it is deleted. Each
// name has a lock beside its target, held across the change, so a hidden sibling of
// a name whose lock is free belongs to a process that died.
//
//   TRY(withNameLock(dir, name, [&]() -> Error {
//     TRY(sweepNameLeftovers(dir, name));
//     const std::string staging = TRY(fileutil::ReserveSibling(dir, name, kStaging));
//     ... fill staging ...
//     TRY(fileutil::SyncTree(staging));
//     return fileutil::RenameNoReplaceDurable(staging, filepath::Join(dir, name));
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::installsource {

inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kRemoving = "removing";

// fileutil::RemoveTreeAtomically with a removing sibling of name.
Error removeAtomically(const std::string& path, std::string_view name);

// Removes the staging and removing siblings of name in dir. Only for a caller that
// holds name's lock: no live install can be using them then.
Error sweepNameLeftovers(const std::string& dir, std::string_view name);

// Runs fn holding the lock of name in dir (".<name>.kestrune.lock"), waiting for a
// holder in another process or task.
Error withNameLock(const std::string& dir, std::string_view name, const std::function<Error()>& fn);

// Runs fn holding the lock of name when nobody else holds it; false (and fn not run)
// when somebody does.
Result<bool> tryWithNameLock(const std::string& dir, std::string_view name, const std::function<Error()>& fn);

// The names that have staging or removing siblings in dir, sorted, each once. A
// missing dir has none.
Result<std::vector<std::string>> namesWithLeftovers(const std::string& dir);

namespace detail {
// Runs at each named step of a change, before it: of a skill ("skill-staged",
// "remove"), of a plugin install ("staged", "journal", "backup", "activate", "record",
// "commit") or removal ("remove-journal", "remove-record", "remove-folder"). An error
// stands for that step's failure. For tests that fail or end the process at a step;
// an empty function removes it.
void setInstallStepHook(std::function<Error(std::string_view step)> hook);
Error installStep(std::string_view step);
}  // namespace detail

}  // namespace kestrune::installsource
