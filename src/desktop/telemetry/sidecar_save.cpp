#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/telemetry/record_rules.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop::telemetry {
namespace {

std::mutex& SaveStripe(std::string_view path) {
  static std::array<std::mutex, kTelemetrySaveStripes> stripes;
  return stripes[TelemetrySaveStripeIndex(path)];
}

// What a save writes: the current version, no read files (older files kept them;
// they are only counted now).
void PrepareForSave(TabTelemetrySnapshot* snapshot) {
  NormalizeTelemetrySnapshot(snapshot);
  if (snapshot->version >= 1 && snapshot->version <= 3) snapshot->history_unknown = true;
  snapshot->version = kSnapshotVersion;
  snapshot->retention.legacy_read_files_dropped += static_cast<int64_t>(snapshot->read_files.size());
  snapshot->read_files.clear();
}

// The lock of one sidecar across processes: an empty file beside it, since the
// sidecar itself is replaced by a rename and a lock on it would go with the old
// file. Held from the generation read to the replacement, so a writer never puts a
// lower generation over one another writer has already reported written. The holder
// removes the file before it lets go, so none stays beside the session; whoever
// then finds it locked an unlinked file tries again with the one at the path.
class SidecarLock {
 public:
  static Result<SidecarLock> Take(const std::string& sidecar) {
    const std::string path = TelemetrySidecarLockPath(sidecar);
    for (;;) {
      fileutil::File file = TRY(openLock(path));
      int rc;
      do rc = flock(file.fd(), LOCK_EX);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) return Fail(lockError(fileutil::PathError("flock", path, errno)));
      struct stat held, named;
      if (fstat(file.fd(), &held) != 0) return Fail(lockError(fileutil::PathError("fstat", path, errno)));
      if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return SidecarLock(std::move(file), path);
    }
  }
  SidecarLock(SidecarLock&&) noexcept = default;
  SidecarLock& operator=(SidecarLock&&) = delete;
  ~SidecarLock() {
    if (file_.valid()) unlink(path_.c_str());
  }

 private:
  SidecarLock(fileutil::File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  static Error lockError(const Error& err) { return Errorf("telemetry sidecar lock: %w", err); }

  static Result<fileutil::File> openLock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT) {
      // The first write of a session may come before its folder exists; the write
      // itself would make it.
      TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0700));
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return Fail(lockError(fileutil::PathError("open", path, errno)));
    return fileutil::File(fd, path);
  }

  fileutil::File file_;
  std::string path_;
};

TelemetrySaveResult NotWritten(uint64_t file_generation, Error err = {}) {
  TelemetrySaveResult result;
  result.generation = file_generation;
  result.err = std::move(err);
  return result;
}

}  // namespace

std::string TelemetrySidecarPath(std::string_view session_path) {
  std::string_view trimmed = strings::TrimSpace(session_path);
  if (trimmed.empty()) return {};
  if (trimmed.ends_with(kSidecarSuffix)) return std::string(trimmed);
  return std::string(trimmed) + std::string(kSidecarSuffix);
}

std::string TelemetrySessionPath(std::string_view sidecar_path) {
  std::string_view trimmed = strings::TrimSpace(sidecar_path);
  if (!trimmed.ends_with(kSidecarSuffix)) return {};
  return std::string(strings::TrimSpace(trimmed.substr(0, trimmed.size() - kSidecarSuffix.size())));
}

std::string TelemetrySidecarLockPath(std::string_view sidecar_path) {
  return std::string(sidecar_path) + ".lock";
}

std::string TelemetrySavePathIdentity(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return {};
  Result<std::string> absolute = filepath::Abs(trimmed);
  std::string clean = filepath::Clean(absolute ? *absolute : std::string(trimmed));
  return filepath::Clean(strings::TrimSpace(clean));
}

size_t TelemetrySaveStripeIndex(std::string_view path) {
  return Fnv1a64(TelemetrySavePathIdentity(path)) % kTelemetrySaveStripes;
}

TelemetrySaveResult SaveTelemetryWithWriter(const std::string& path, const TelemetryWriteFunc& write,
                                            TabTelemetrySnapshot snapshot) {
  if (!write) return NotWritten(0, Error::New("telemetry writer is required"));
  PrepareForSave(&snapshot);
  std::lock_guard stripe(SaveStripe(path));
  Result<SidecarLock> lock = SidecarLock::Take(path);
  if (!lock) return NotWritten(0, lock.error());
  const uint64_t file_generation = LoadTelemetry(path).generation;
  if (snapshot.generation == 0) {
    if (file_generation > 0) return NotWritten(file_generation);
    snapshot.generation = 1;
  } else if (file_generation > 0 && snapshot.generation <= file_generation) {
    return NotWritten(file_generation);
  }
  Result<std::string> text = EncodeSnapshot(snapshot);
  if (!text) return NotWritten(file_generation, text.error());
  if (text->size() >= kMaxSidecarWriteBytes) {
    return NotWritten(file_generation, Errorf("telemetry payload %d bytes exceeds hard limit %d",
                                              text->size(), kMaxSidecarWriteBytes));
  }
  Error err;
  try {
    err = write(path, *text, 0600);
  } catch (...) {
    err = ErrorFromCurrentException();
  }
  if (err) return NotWritten(file_generation, err);
  TelemetrySaveResult written;
  written.written = true;
  written.generation = snapshot.generation;
  return written;
}

TelemetrySaveResult DefaultTelemetrySave(const std::string& path, const TabTelemetrySnapshot& snapshot) {
  return SaveTelemetryWithWriter(path, fileutil::AtomicWriteFile, snapshot);
}

}  // namespace kestrune::desktop::telemetry
