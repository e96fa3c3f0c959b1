// The load and save steps the session side files share: one lock per file for every
// load-change-save, held across processes, plain reads for display, and the
// whole-file write through an owner-only temporary file that replaces the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <mutex>

#include "base/error.h"
#include "base/json.h"
#include "fileutil/file.h"

namespace kestrune::desktop {

// The lock of the side file name of dir for one load-change-save: an flock of
// "<name>.lock" beside it (the folder made when missing), so writers in every process
// and thread exclude each other, and a writer killed holding it lets it go. Threads
// of this process also take a mutex of that path first, which orders their memory as
// the file lock alone would not tell the thread checker.
struct SessionSideFileLock {
  std::unique_lock<std::mutex> local;
  fileutil::File file;
};
Result<SessionSideFileLock> LockSessionSideFile(std::string_view dir, std::string_view name);
std::string SessionSideFilePath(std::string_view dir, std::string_view name);
// The file's object; nothing when it is missing, unreadable or not a JSON object.
std::optional<Json> ReadSessionSideFile(std::string_view dir, std::string_view name);
// The file's object for a load-change-save: missing or null is empty; another read
// failure is returned, so a file that cannot be read is never replaced; content that
// is no object (or that decodes rejects) is copied aside as "<file>.corrupt-<Unix
// nanoseconds>", once per distinct content, and read as empty.
Result<Json> LoadSessionSideFileForUpdate(std::string_view dir, std::string_view name,
                                          const std::function<bool(const Json&)>& decodes = nullptr);
// Indented by two spaces, no trailing newline; a failure leaves the old file and no
// temporary file behind.
Error WriteSessionSideFile(std::string_view dir, std::string_view name, const Json& doc);
// The same for bytes already encoded.
Error WriteSessionSideFileBytes(std::string_view dir, std::string_view name, std::string_view bytes);

}  // namespace kestrune::desktop
