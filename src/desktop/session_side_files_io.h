// The load and save steps the session side files share: one lock per file path for
// every load-change-save, plain reads for display, and the whole-file write through
// an owner-only temporary file "<name stem>.<random>.tmp" that replaces the file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

std::mutex& SessionSideFileLock(const std::string& path);
std::string SessionSideFilePath(std::string_view dir, std::string_view name);
// The file's object; nothing when it is missing, unreadable or not a JSON object.
std::optional<Json> ReadSessionSideFile(std::string_view dir, std::string_view name);
// Indented by two spaces, no trailing newline; a failure leaves the old file and no
// temporary file behind.
Error WriteSessionSideFile(std::string_view dir, std::string_view name, const Json& doc);

}  // namespace kestrune::desktop
