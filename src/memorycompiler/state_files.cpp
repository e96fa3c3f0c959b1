/*
 * Loads the state in a way that cannot fail and writes the state and the logs so that errors reach
 * the caller. Reading sorts a missing file from a damaged one, since just the first may later be
 * written over, and keeps a copy of damaged bytes. The bounded log append reads, trims and
 * replaces the whole file, so calls for one path must be serialised by the caller. TRY leaves a
 * function early with the error.
 */
#include "memorycompiler/state_files.h"

#include <fcntl.h>

#include <filesystem>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

Result<std::string> readFile(const std::string& path) {
  fileutil::File f = TRY(fileutil::File::Open(path, O_RDONLY));
  return f.ReadAll();
}

// Whether a corrupt copy with exactly these bytes is already beside the state file, so
// that a damaged state read at every turn start is set aside only once.
bool corruptCopyExists(const std::string& dir, std::string_view bytes) {
  // If the directory cannot be opened, ec takes the error, the loop has nothing to visit and the
  // answer is false.
  std::error_code ec;
  std::string prefix = std::string(kStateFile) + ".corrupt-";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!strings::HasPrefix(name, prefix)) continue;
    std::error_code size_ec;
    // Comparing sizes first avoids reading copies that cannot match.
    if (entry.file_size(size_ec) != bytes.size() || size_ec) continue;
    auto content = readFile(entry.path().string());
    if (content && *content == bytes) return true;
  }
  return false;
}

// A failed copy is just logged, because the caller reports the state as unusable either way.
void setCorruptCopyAside(const std::string& dir, const std::string& path, std::string_view bytes, const Time& now) {
  if (corruptCopyExists(dir, bytes)) return;
  std::string copy = Sprintf("%s.corrupt-%d", path, now.UnixNano());
  if (Error err = fileutil::AtomicWriteFile(copy, bytes, kFileMode)) {
    log::Warn("memory compiler: cannot set corrupt state aside", {{"path", copy}, {"err", err}});
  }
}

}  // namespace

LoadedState readStateFile(const std::string& dir, const Time& now) {
  std::string path = filepath::Join(dir, std::string(kStateFile));
  LoadedState out;
  auto bytes = readFile(path);
  if (!bytes) {
    // A missing file leaves usable true, so a new directory can get its first state; any other
    // read error blocks writing back.
    if (!fileutil::IsNotExist(bytes.error())) {
      out.usable = false;
      log::Warn("memory compiler: state unreadable; planning without it", {{"path", path}, {"err", bytes.error()}});
    }
    return out;
  }
  auto parsed = ParseJson(*bytes);
  Error err = parsed ? FromJson(*parsed, &out.state) : parsed.error();
  if (err) {
    // FromJson fills out.state directly, so a failure part-way could leave some fields set. The
    // reset keeps planning from using half a state.
    out.state = State{};
    out.usable = false;
    log::Warn("memory compiler: state unparsable; planning without it", {{"path", path}, {"err", err}});
    setCorruptCopyAside(dir, path, *bytes, now);
  }
  return out;
}

Error writeJSON(const std::string& path, const Json& value) {
  std::string text = TRY(MarshalIndent(value, "", "  "));
  text.push_back('\n');
  return fileutil::AtomicWriteFile(path, text, kFileMode);
}

Error appendJSONL(const std::string& path, const Json& value) {
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), kDirMode));
  // Encoding comes before opening, so a value that cannot be encoded leaves no empty file behind.
  std::string line = TRY(Marshal(value));
  line.push_back('\n');
  fileutil::File f = TRY(fileutil::File::Open(path, O_WRONLY | O_APPEND | O_CREAT, kFileMode));
  // The mode given to open applies just to a file it creates, so an existing log with wider
  // permissions is narrowed here.
  TRY(f.Chmod(kFileMode));
  TRY(f.WriteAll(line));
  // Close can report a write error that had not shown before, so its result is returned.
  return f.Close();
}

Error appendBoundedJSONL(const std::string& path, const Json& value, int limit) {
  if (limit < 1) return appendJSONL(path, value);
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), kDirMode));
  std::string line = TRY(Marshal(value));
  std::string current;
  if (auto bytes = readFile(path)) {
    current = std::move(*bytes);
  } else if (!fileutil::IsNotExist(bytes.error())) {
    return bytes.error();
  }
  while (!current.empty() && current.back() == '\n') current.pop_back();
  std::vector<std::string> lines;
  if (!current.empty()) lines = strings::Split(current, "\n");
  lines.push_back(std::move(line));
  if (lines.size() > static_cast<size_t>(limit)) lines.erase(lines.begin(), lines.end() - limit);
  std::string text = strings::Join(lines, "\n");
  text.push_back('\n');
  return fileutil::AtomicWriteFile(path, text, kFileMode);
}

}  // namespace kestrune::memorycompiler::detail
