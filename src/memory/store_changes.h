// The changes of the memory store that span several files, made so that a writer
// killed part way is finished by the next one: every change holds the locks of both
// directories for its whole run, records itself first (pending.h) and removes the
// record last; the next change, or the load at the start of a session, finishes a
// record it finds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "memory/dir_lock.h"
#include "memory/pending.h"

namespace kestrune::memory::detail {

// The locks of every directory of dirs that exists, taken in their order (global
// first), so that changes spanning both directories never deadlock.
Result<std::vector<DirLock>> lockVisited(const std::vector<std::string>& dirs);

// Where the record of a change goes: the last directory of dirs that exists, so that
// every store that sees it visits each directory it names.
std::string pendingDirOf(const std::vector<std::string>& dirs);

// One directory's step of an archive: the file moved, then the index line dropped.
// Run again after a kill, it finishes what is left. The archived path, or "".
Result<std::string> archiveStep(const std::string& dir, const std::string& slug_name, const Time& now);

// The copies of slug a change must archive: each directory of dirs but keep that has
// its file or still an index line of it.
Result<std::vector<PendingFile>> copiesOf(const std::vector<std::string>& dirs, const std::string& slug_name,
                                          std::string_view keep);

// Finishes the changes recorded in dirs, whose locks the caller holds.
Error finishAllPending(const std::vector<std::string>& dirs, const Time& now);

}  // namespace kestrune::memory::detail
