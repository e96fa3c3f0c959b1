/*
 * Stores one multi-file change as a JSON record in a memory directory, reads it back and removes
 * it. writePending and decode must agree on the keys, as decode rejects a record that lacks a
 * required one. The code only keeps the record; carrying out the change it describes is up to the
 * caller.
 */
#include "memory/pending.h"

#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/json.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory::detail {
namespace {

std::string pendingPath(const std::string& dir) {
  return filepath::Join(dir, kPendingName);
}

Json fileJson(const PendingFile& f) {
  return Json{{"dir", f.dir}, {"sha256", f.sha256}};
}

Result<PendingFile> fileFrom(const Json& j) {
  if (!j.is_object() || !j.contains("dir") || !j["dir"].is_string() || !j.contains("sha256") ||
      !j["sha256"].is_string()) {
    return Fail(Error::New("pending memory change: malformed file entry"));
  }
  return PendingFile{j["dir"].get<std::string>(), j["sha256"].get<std::string>()};
}

// A hand-written decoder: the record is read back only by this file, and every
// field it needs must be there.
Result<PendingChange> decode(std::string_view bytes) {
  Json j = TRY(ParseJson(bytes));
  // Each key is tested for presence before it is indexed, and the short-circuit order keeps it
  // that way.
  if (!j.is_object() || !j.contains("slug") || !j["slug"].is_string() || !j.contains("archive") ||
      !j["archive"].is_array()) {
    return Fail(Error::New("pending memory change: malformed record"));
  }
  PendingChange c;
  c.slug = j["slug"].get<std::string>();
  // Without this key the change only archives copies; a key that is present but malformed, null
  // included, fails the whole record.
  if (j.contains("write")) c.write = TRY(fileFrom(j["write"]));
  for (const Json& a : j["archive"]) c.archive.push_back(TRY(fileFrom(a)));
  return c;
}

}  // namespace

Error writePending(const std::string& dir, const PendingChange& change) {
  Json j = Json::object();
  j["slug"] = change.slug;
  if (change.write) j["write"] = fileJson(*change.write);
  // The array is written even when there is nothing to archive, because decode refuses a record
  // without it.
  j["archive"] = Json::array();
  for (const PendingFile& f : change.archive) j["archive"].push_back(fileJson(f));
  std::string bytes = TRY(Marshal(j));
  return fileutil::AtomicWriteFile(pendingPath(dir), bytes, 0644);
}

Result<std::optional<PendingChange>> readPending(const std::string& dir) {
  auto bytes = pathaudit::ReadFile(pendingPath(dir));
  if (!bytes) {
    // A missing record is a normal result, while an unreadable or malformed one is an error, so
    // damage is not mistaken for having nothing to finish.
    if (fileutil::IsNotExist(bytes.error())) return std::optional<PendingChange>();
    return Fail(bytes.error());
  }
  auto change = decode(*bytes);
  if (!change) return Fail(Errorf("read %s: %w", pendingPath(dir), change.error()));
  return std::optional<PendingChange>(std::move(*change));
}

Error removePending(const std::string& dir) {
  std::string path = pendingPath(dir);
  // A record that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileutil::PathError("remove", path, errno);
  return {};
}

}  // namespace kestrune::memory::detail
