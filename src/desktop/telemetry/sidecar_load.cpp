#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "base/strings.h"
#include "desktop/telemetry/record_rules.h"
#include "desktop/telemetry/sidecar.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop::telemetry {
namespace {

struct FileRead {
  std::string text;
  LoadStatus status = LoadStatus::kUnusable;
};

// The bytes of a regular file of at most the read limit, opened without following a
// link, and the same file that was examined before it was opened.
// One look at the file; replaced tells the caller that another file took its name
// between the look and the open.
FileRead ReadBoundedOnce(const std::string& path, bool* replaced) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    FileRead missing;
    if (errno == ENOENT) missing.status = LoadStatus::kMissing;
    return missing;
  }
  if (!S_ISREG(before.st_mode) || static_cast<uint64_t>(before.st_size) > kMaxSidecarReadBytes) return {};
  // Non-blocking, so a file swapped for a pipe in between cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  FileRead read;
  struct stat opened {};
  const bool fstated = ::fstat(fd, &opened) == 0;
  *replaced = fstated && S_ISREG(opened.st_mode) && (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino);
  if (fstated && S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev &&
      opened.st_ino == before.st_ino && static_cast<uint64_t>(opened.st_size) <= kMaxSidecarReadBytes) {
    read.text.resize(kMaxSidecarReadBytes + 1);
    size_t got = 0;
    bool failed = false;
    while (got < read.text.size()) {
      const ssize_t n = ::read(fd, read.text.data() + got, read.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    read.text.resize(got);
    if (!failed && got <= kMaxSidecarReadBytes) read.status = LoadStatus::kRead;
  }
  ::close(fd);
  return read;
}

// Another process's save renames a whole new file over the name, so a file replaced
// between the look and the open is simply read again: it is no damage.
FileRead ReadBounded(const std::string& path) {
  constexpr int kAttempts = 8;
  FileRead read;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool replaced = false;
    read = ReadBoundedOnce(path, &replaced);
    if (!replaced) break;
  }
  return read;
}

bool PresentAll(const Json* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return false;
  for (std::string_view key : keys) {
    const Json* v = FindKeyFold(*object, key);
    if (v == nullptr || v->is_null()) return false;
  }
  return true;
}

// A version-4 record covers the session's whole history only when it says so and
// also holds every retention counter: a writer that did not know them cannot have
// kept them.
bool HistoryKnown(const Json& doc) {
  const Json* flag = FindKeyFold(doc, "historyUnknown");
  if (flag == nullptr || !flag->is_boolean() || flag->get<bool>()) return false;
  const Json* retention = FindKeyFold(doc, "retention");
  if (!PresentAll(retention, {"droppedRuns", "droppedCapabilityEvents", "newestDroppedAt", "oldestRetainedAt",
                              "namesDropped", "correlationsDropped", "legacyReadFilesDropped"})) {
    return false;
  }
  return PresentAll(FindKeyFold(*retention, "droppedRuns"), {"standard", "student", "unknown"}) &&
         PresentAll(FindKeyFold(*retention, "droppedCapabilityEvents"), {"standard", "student", "unknown"});
}

// The oldest form: a bare array of read-file records.
bool DecodeBareReadFiles(const Json& doc, std::vector<ReadFileRecord>* out) {
  if (!doc.is_array()) return false;
  for (const Json& item : doc) {
    ReadFileRecord record;
    if (!item.is_null() && FromJson(item, &record)) return false;
    out->push_back(std::move(record));
  }
  return true;
}

void KeepLastReadFiles(TabTelemetrySnapshot* snapshot) {
  auto& files = snapshot->read_files;
  if (files.size() <= kMaxLegacyReadFiles) return;
  const size_t cut = files.size() - kMaxLegacyReadFiles;
  snapshot->retention.legacy_read_files_dropped += static_cast<int64_t>(cut);
  files.erase(files.begin(), files.begin() + static_cast<ptrdiff_t>(cut));
}

// Decodes a document that passed the key check; false when it is unusable.
bool DecodeSnapshot(const Json& doc, TabTelemetrySnapshot* out) {
  TabTelemetrySnapshot s;
  s.version = 0;
  const bool decoded = doc.is_object() && !FromJson(doc, &s);
  const Json* read_files = decoded ? FindKeyFold(doc, "readFiles") : nullptr;
  if (!decoded || (s.version <= 0 && (read_files == nullptr || !read_files->is_array()))) {
    s = TabTelemetrySnapshot{};
    if (!DecodeBareReadFiles(doc, &s.read_files)) return false;
    s.version = 1;
  }
  if (s.version > kSnapshotVersion) return false;
  if (s.version == kSnapshotVersion) {
    s.history_unknown = !HistoryKnown(doc);
    s.retention.legacy_read_files_dropped += static_cast<int64_t>(s.read_files.size());
    s.read_files.clear();
  } else {
    s.history_unknown = true;
    KeepLastReadFiles(&s);
  }
  NormalizeTelemetrySnapshot(&s);
  NormalizeLoadedTelemetryPricing(&s.usage);
  *out = std::move(s);
  return true;
}

void NormalizeLoadedTelemetryAggregate(int64_t request_count, UsageCost* s) {
  if (s->session_cost == 0 && s->session_cost_usd > 0) s->session_cost = s->session_cost_usd;
  if (request_count > 0 && strings::TrimSpace(s->session_currency).empty() && !s->mixed_currency) {
    s->pricing_incomplete = true;
  }
  if (s->mixed_currency || s->pricing_incomplete) {
    s->session_cost = 0;
    s->session_cost_usd = 0;
    s->session_currency.clear();
  }
}

}  // namespace

void NormalizeLoadedTelemetryPricing(SessionUsageStats* usage) {
  NormalizeLoadedTelemetryAggregate(usage->request_count, usage);
  bool source_unpriced = false;
  for (auto& [name, source] : usage->sources) {
    NormalizeLoadedTelemetryAggregate(source.request_count, &source);
    source_unpriced = source_unpriced || source.mixed_currency || source.pricing_incomplete;
  }
  if (source_unpriced && !usage->mixed_currency) MarkTelemetryPricingIncomplete(usage);
}

LoadedTelemetry LoadTelemetryWithStatus(const std::string& path) {
  LoadedTelemetry loaded;
  FileRead file = ReadBounded(path);
  loaded.status = file.status;
  if (file.status != LoadStatus::kRead) return loaded;
  loaded.status = LoadStatus::kUnusable;
  if (!TelemetryJsonHasUniqueObjectKeys(file.text)) return loaded;
  Result<Json> doc = ParseJson(file.text);
  if (!doc || !DecodeSnapshot(*doc, &loaded.snapshot)) return loaded;
  loaded.status = LoadStatus::kRead;
  return loaded;
}

TabTelemetrySnapshot LoadTelemetry(const std::string& path) {
  LoadedTelemetry loaded = LoadTelemetryWithStatus(path);
  if (loaded.status == LoadStatus::kRead) return std::move(loaded.snapshot);
  return EmptyUnknownSnapshot();
}

}  // namespace kestrune::desktop::telemetry
