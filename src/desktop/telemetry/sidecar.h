// The sidecar file that keeps a session's usage record beside the session file: the
// session path with ".telemetry.json" appended, one compact JSON object of version 4,
// mode 0600. Writes are atomic, guarded by a generation (a file is only replaced by a
// record of a higher generation), smaller than 7 MiB and serialised per path, across
// processes too, by a lock file beside the sidecar (".lock" appended); reads
// take only a regular file of at most 8 MiB with no repeated key, and older and
// damaged forms by the rules below.
//
//   LoadedTelemetry loaded = LoadTelemetryWithStatus(sidecar);
//   if (loaded.status == LoadStatus::kRead) restore(loaded.snapshot);
//   TelemetrySaveResult saved = DefaultTelemetrySave(sidecar, snapshot);
//   if (!saved.written && saved.err.ok()) ...  // the file is newer: outrank it
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/telemetry/snapshot.h"

namespace kestrune::desktop::telemetry {

inline constexpr std::string_view kSidecarSuffix = ".telemetry.json";
inline constexpr size_t kMaxSidecarReadBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxSidecarWriteBytes = 7 * 1024 * 1024;
inline constexpr size_t kMaxLegacyReadFiles = 2048;
inline constexpr size_t kTelemetrySaveStripes = 32;

// The sidecar of a session file: the trimmed path with the suffix appended, unless it
// already ends so; empty for a blank path.
std::string TelemetrySidecarPath(std::string_view session_path);
// Back again: the trimmed path without the suffix, trimmed; empty when the path does
// not end so or nothing is left.
std::string TelemetrySessionPath(std::string_view sidecar_path);

// The answer of a save. When nothing was written, generation is the file's own, so a
// refused record (err empty) can move past it.
struct TelemetrySaveResult {
  bool written = false;
  uint64_t generation = 0;
  Error err;
};

using TelemetryWriteFunc = std::function<Error(const std::string& path, std::string_view data, mode_t mode)>;

// Writes snapshot to path through write unless the file's generation is as high,
// holding the sidecar's lock from the generation read to the write. Fails with
// "telemetry writer is required", "telemetry sidecar lock: %w", "telemetry payload %d
// bytes exceeds hard limit %d", the encoder's or the writer's error, and then writes
// nothing.
TelemetrySaveResult SaveTelemetryWithWriter(const std::string& path, const TelemetryWriteFunc& write,
                                            TabTelemetrySnapshot snapshot);
// SaveTelemetryWithWriter with the atomic file write.
TelemetrySaveResult DefaultTelemetrySave(const std::string& path, const TabTelemetrySnapshot& snapshot);

// The lock file of a sidecar: the path with ".lock" appended. It exists only while a
// save holds it (or after a process died holding it, until the next save).
std::string TelemetrySidecarLockPath(std::string_view sidecar_path);

// The form of a path by which saves of one file are serialised: absolute where it can
// be made so, trimmed and cleaned; empty stays empty.
std::string TelemetrySavePathIdentity(std::string_view path);
// Which of the process's 32 save locks a path takes.
size_t TelemetrySaveStripeIndex(std::string_view path);

enum class LoadStatus { kMissing = 0, kUnusable = 1, kRead = 2 };

struct LoadedTelemetry {
  TabTelemetrySnapshot snapshot = EmptyUnknownSnapshot();  // unless read
  LoadStatus status = LoadStatus::kMissing;
};

// Never fails: a missing file is kMissing; a link, anything but a regular file, a
// file over 8 MiB, an unreadable one, repeated or case-variant keys, nesting deeper
// than 64 levels, text that does not decode and a version above 4 are kUnusable.
LoadedTelemetry LoadTelemetryWithStatus(const std::string& path);
// The loaded record, or EmptyUnknownSnapshot() (generation 0) for a missing or
// unusable file, which the next save then replaces.
TabTelemetrySnapshot LoadTelemetry(const std::string& path);

// Repairs the cost fields of a loaded record: a cost found only in the second field is
// taken, requests without a currency mean incomplete pricing, and totals that are
// mixed or incomplete (or whose sources are) give no cost.
void NormalizeLoadedTelemetryPricing(SessionUsageStats* usage);

}  // namespace kestrune::desktop::telemetry
