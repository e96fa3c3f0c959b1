// The pieces that make an install, replace or removal one step that a crash leaves
// before or after: what changes is built under a hidden sibling name beside its
// target (".<name>.staging-XXXXXX"), flushed to disk, and renamed into place; what
// goes is renamed aside (".<name>.removing-XXXXXX") before it is deleted. Each name
// has a lock beside its target, held across the whole change and its recovery, so
// a hidden sibling of a name whose lock is free belongs to a process that died.
//
//   TRY(withNameLock(dir, name, [&]() -> Error {
//     TRY(sweepNameLeftovers(dir, name));
//     const std::string staging = TRY(makeStagingDir(dir, name));
//     ... fill staging ...
//     TRY(syncTree(staging));
//     return moveIntoPlace(staging, filepath::Join(dir, name));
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
inline constexpr std::string_view kBackup = "backup";

// "." + name + "." + what + "-": the prefix of name's hidden siblings of that kind.
std::string siblingPrefix(std::string_view name, std::string_view what);

// The name whose hidden sibling of kind what entry is ("" when it is none): the
// prefix above followed by exactly the six random characters a reservation adds.
std::string leftoverOwner(std::string_view entry, std::string_view what);

// A new empty private folder in dir named by siblingPrefix(name, what).
Result<std::string> makeStagingDir(const std::string& dir, std::string_view name,
                                   std::string_view what = kStaging);
// A free path in dir named by siblingPrefix(name, what), for a link or a rename.
Result<std::string> reserveSibling(const std::string& dir, std::string_view name, std::string_view what);

// Flushes every regular file and folder at or below path to disk; links are not
// followed (a link itself is made durable by its folder's flush).
Error syncTree(const std::string& path);

// Renames from onto to, which must not exist (an empty folder there is not replaced),
// and flushes the folder that holds them.
Error moveIntoPlace(const std::string& from, const std::string& to);

// Renames path aside to a removing sibling and flushes its folder, then deletes the
// renamed tree. A missing path is no error. A crash leaves path either whole or
// gone, the sibling swept later.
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

// The names that have hidden siblings of any of the kinds whats (or a file called
// "." + name + extra) in dir, sorted, each once. A missing dir has none.
Result<std::vector<std::string>> namesWithLeftovers(const std::string& dir,
                                                    const std::vector<std::string_view>& whats,
                                                    std::string_view extra = {});

namespace detail {
// Runs at each named step of a skill or MCP change, before it; an error stands for
// that step's failure. For tests that end the process at a step; empty removes it.
void setInstallStepHook(std::function<Error(std::string_view step)> hook);
Error installStep(std::string_view step);
}  // namespace detail

}  // namespace kestrune::installsource
