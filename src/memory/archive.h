// Moving a memory's file into its directory's ".archive" folder under a name that
// starts with the archiving time ("20260115-103045.123-prefers-tabs.md"), and reading
// that time back. Every access stays below the memory directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "fileutil/root.h"

namespace kestrune::memory::detail {

// Moves "<slug>.md" of dir into the archive; the archived file's path, or "" when
// dir or the file does not exist.
Result<std::string> archiveInDir(const std::string& dir, std::string_view slug_name, const Time& now);

// The first free archive name for slug at now, inside root's ".archive".
Result<std::string> archivePath(const fileutil::Root& root, std::string_view slug_name, const Time& now);

// Renames from to to below root; a source that is gone counts as done. A permission
// failure gets the owner's rights added (repairOwnerWrite) and one more try.
Error renameMemoryFile(const fileutil::Root& root, const std::string& from, const std::string& to);
void repairOwnerWrite(const fileutil::Root& root, const std::string& from, const std::string& to);

// The UTC time a file name of the archive starts with, if it does.
std::optional<Time> archiveTimeFromName(std::string_view name);

}  // namespace kestrune::memory::detail
