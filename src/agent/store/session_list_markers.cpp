/*
 * Keeps one small JSON file beside a session while its cleanup is unfinished. Marking writes that
 * file, clearing unlinks it, and the pending check asks only whether the name exists, so a marker
 * counts even when its content does not decode. Listing scans a directory for marker names and
 * maps each back to a transcript path; reconciliation runs a callback over that list and leaves
 * clearing to the callback. Nothing is held in memory between calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/store/session_list.h"
#include "agent/store/session_store_files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"
#include "store/session_files.h"

namespace kestrune::agent {
namespace {

// Must match the ending store::SessionCleanupPending gives its paths, or markers would be written
// that the directory scan never finds.
constexpr std::string_view kMarkerSuffix = ".cleanup-pending.json";

// The marker file's record; an empty file is an empty operation at time 0.
Result<std::optional<CleanupPendingMeta>> readMarker(const std::string& marker) {
  auto data = detail::readWholeFile(marker);
  if (!data) {
    // A marker cleared between the directory scan and this read counts as absent, not as a
    // failure.
    if (fileutil::IsNotExist(data.error())) return std::optional<CleanupPendingMeta>{};
    return Fail(data.error());
  }
  CleanupPendingMeta meta;
  if (!strings::TrimSpace(*data).empty()) {
    auto j = ParseJson(*data);
    Error err = ErrorOf(j);
    if (!err && !j->is_object()) err = ExpectType(*j, Json::value_t::object, "CleanupPendingMeta");
    if (!err) err = GetString(*j, "operation", &meta.operation);
    if (!err) err = GetInt(*j, "createdAt", &meta.created_at);
    if (err) return Fail(Errorf("read cleanup-pending marker %s: %w", marker, err));
  }
  return std::optional<CleanupPendingMeta>(std::move(meta));
}

}  // namespace

std::string CleanupPendingPath(std::string_view session_path) {
  return store::SessionCleanupPending(session_path);
}

Error MarkCleanupPending(std::string_view session_path, std::string_view operation) {
  std::string marker = CleanupPendingPath(session_path);
  // Success does not prove a marker exists: a blank session path has no marker name and nothing is
  // written.
  if (marker.empty()) return {};
  TRY(detail::makeParentDir(marker));
  Json j = Json::object();
  j["operation"] = std::string(strings::TrimSpace(operation));
  j["createdAt"] = SystemClock().Now().UnixMilli();
  std::string data = TRY(MarshalIndent(j, "", "  "));
  // Replaced whole: a marker torn by a crash would stop every later reconciliation.
  return fileutil::AtomicWriteFile(marker, data, 0644);
}

Error ClearCleanupPending(std::string_view session_path) {
  std::string marker = CleanupPendingPath(session_path);
  if (marker.empty()) return {};
  // An absent marker counts as cleared, so an interrupted cleanup can be run again from the start.
  if (unlink(marker.c_str()) != 0 && errno != ENOENT) return fileutil::PathError("remove", marker, errno);
  return {};
}

bool IsCleanupPending(std::string_view session_path) {
  std::string marker = CleanupPendingPath(session_path);
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink under the marker's name counts as
  // pending.
  return !marker.empty() && lstat(marker.c_str(), &st) == 0;
}

Result<std::optional<CleanupPendingMeta>> ReadCleanupPending(std::string_view session_path) {
  std::string marker = CleanupPendingPath(session_path);
  if (marker.empty()) return std::optional<CleanupPendingMeta>{};
  return readMarker(marker);
}

Result<std::vector<CleanupPendingInfo>> ListCleanupPending(std::string_view dir_in) {
  std::vector<CleanupPendingInfo> out;
  std::string dir(strings::TrimSpace(dir_in));
  if (dir.empty()) return out;
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return out;
    return Fail(entries.error());
  }
  for (const auto& entry : *entries) {
    if (entry.IsDir() || !strings::HasSuffix(entry.name, kMarkerSuffix)) continue;
    std::string marker = filepath::Join(dir, entry.name);
    // One marker that does not decode fails the whole listing, and with it a reconciliation,
    // before any action has run.
    std::optional<CleanupPendingMeta> meta = TRY(readMarker(marker));
    if (!meta) continue;
    std::string stem(strings::TrimSuffix(entry.name, kMarkerSuffix));
    // "s.cleanup-pending.json" gives "s.jsonl"; whether that transcript still exists is not
    // checked.
    out.push_back({filepath::Join(dir, stem + ".jsonl"), marker, std::move(*meta)});
  }
  std::stable_sort(out.begin(), out.end(), [](const CleanupPendingInfo& a, const CleanupPendingInfo& b) {
    return a.session_path < b.session_path;
  });
  return out;
}

Error ReconcileCleanupPending(std::string_view dir,
                              const std::function<Error(const CleanupPendingInfo&)>& action) {
  auto markers = TRY(ListCleanupPending(dir));
  // Tested after the listing, so an unreadable marker is reported even without an action.
  if (!action) return {};
  std::vector<Error> failures;
  for (const auto& marker : markers) {
    // A failure is collected and the loop goes on, so one stuck session does not hold up the
    // others.
    if (Error err = action(marker)) failures.push_back(Errorf("%s: %w", marker.session_path, err));
  }
  return Join(failures);
}

}  // namespace kestrune::agent
