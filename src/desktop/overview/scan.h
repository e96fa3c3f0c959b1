// The scan of the session directories that the overview counts: it lists every root,
// sorts each session's metadata sidecar, telemetry sidecar and cleanup marker by name,
// reads them within fixed budgets in a fixed order, hands one record per session to a
// callback, and lists the roots again so a folder that changed meanwhile fails the
// scan (source_changed) instead of giving a mix of two states. Beside the records it
// keeps a manifest of the files that contributed (file IDs, sizes and times, no paths
// and no contents) whose fingerprint later tells whether a stored overview is current.
//
//   auto [roots, reasons] = CanonicalSettingsOverviewRoots(dirs);
//   auto scanned = DiscoverSettingsOverviewSources(roots, [&](const auto& r) { agg.Consume(r); return
//   Error{}; });
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/overview/reader.h"
#include "desktop/overview/request.h"
#include "desktop/overview/source.h"

namespace kestrune::desktop::overview {

inline constexpr size_t kSettingsOverviewMaxRoots = 64;
inline constexpr int64_t kSettingsOverviewMaxEntries = 300000;
inline constexpr int64_t kSettingsOverviewMaxSessions = 100000;
inline constexpr int64_t kSettingsOverviewMaxScanBytes = 512LL * 1024 * 1024;
inline constexpr size_t kSettingsOverviewListBatch = 256;

// The numbers enter the fingerprint, so they never change.
enum class SettingsOverviewArtifactKind : uint8_t { kNone = 0, kMeta = 1, kTelemetry = 2, kCleanup = 3 };
enum class SettingsOverviewScanPhase : uint8_t { kCollecting = 1, kConfirming = 2 };

struct SettingsOverviewClassifiedName {
  SettingsOverviewArtifactKind kind = SettingsOverviewArtifactKind::kNone;
  std::string base;  // the name less its artifact ending
};

// By the name's ending, tested in the order ".jsonl.telemetry.json", ".jsonl.meta",
// ".cleanup-pending.json". With fold_case (volumes that ignore case) the name is also
// compared in its folded form; this platform passes false, so the test is exact.
SettingsOverviewClassifiedName ClassifySettingsOverviewEntry(std::string_view name, bool fold_case = false);

// The transcript's name less ".jsonl" for an artifact's base name.
std::string SettingsOverviewRelativeIdentity(const SettingsOverviewClassifiedName& classified);

struct SettingsOverviewManifestEntry {
  std::string root_identity;
  std::string relative_name;
  SettingsOverviewArtifactKind kind = SettingsOverviewArtifactKind::kNone;
  bool contributes = false;
  std::optional<struct stat> identity;  // from the listing; the opened file's once read
  SettingsOverviewFileId file_id{};
  bool file_id_known = false;
  int64_t size = 0;
  int64_t mod_unix_nano = 0;
};

struct SettingsOverviewManifestStamp {
  std::array<uint8_t, 32> key_hash{};  // SHA-256 of root identity, NUL, file name
  SettingsOverviewArtifactKind kind = SettingsOverviewArtifactKind::kNone;
  SettingsOverviewFileId file_id{};
  bool file_id_known = false;
  int64_t size = 0;
  int64_t mod_unix_nano = 0;
  bool operator==(const SettingsOverviewManifestStamp&) const = default;
};

using SettingsOverviewFingerprint = std::array<uint8_t, 32>;

// What a cached overview keeps of its sources: no paths.
struct SettingsOverviewSourceManifest {
  SettingsOverviewFingerprint fingerprint{};
  std::vector<SettingsOverviewManifestStamp> stamps;
  bool persistable = false;  // every contributing file was opened and has a file ID
};

struct SettingsOverviewManifest {
  std::vector<SettingsOverviewManifestEntry> entries;  // by root identity, then name (bytes)
  // The collecting pass's index: for each entry by its number in listing order, its
  // position in entries. Artifacts keep that number, so finding an artifact's entry
  // compares no keys.
  std::vector<size_t> index;

  SettingsOverviewSourceManifest Pathless() const;
};

// Manifest key and candidate key: the root identity, a NUL byte, then the name.
std::string SettingsOverviewManifestKey(std::string_view root_identity, std::string_view name);

// Same length and, position by position, equal root identity, name, kind, size and
// modification time, and either both no status or statuses of the same file.
bool SameSettingsOverviewManifest(const std::vector<SettingsOverviewManifestEntry>& a,
                                  const std::vector<SettingsOverviewManifestEntry>& b);

// One SHA-256 over each stamp's key hash, kind byte, 1 and the file ID (or 0 alone),
// size and modification time (8 bytes little-endian each); nothing else.
SettingsOverviewFingerprint FingerprintSettingsOverviewStamps(
    const std::vector<SettingsOverviewManifestStamp>& stamps);

struct SettingsOverviewRecordMeta {
  int64_t created_at = 0;  // Unix milliseconds
  bool recovered = false;
  std::array<uint8_t, 32> recovery_hash{};
  bool identity_known = false;
};

// What the aggregation consumes, one per session.
struct SettingsOverviewSessionRecord {
  std::array<uint8_t, 32> session_key{};  // all zero: none
  std::optional<SettingsOverviewRecordMeta> meta;
  std::optional<SettingsOverviewTelemetryRecord> telemetry;
  uint8_t meta_state = 0;  // 0 absent, 1 read, 2 failed
  uint8_t telemetry_state = 0;
  bool source_skipped = false;  // the scan counted this session among its skipped records
};

struct SettingsOverviewScanResult {
  SettingsOverviewSourceManifest manifest;
  std::vector<std::string> partial_reasons;  // normalised
  int64_t skipped_records = 0;
  int64_t sessions_admitted = 0;
  int64_t bytes_admitted = 0;
};

// The replaceable operations of a scan. A walker lists the roots in order and calls
// visit for each entry; the entry's status (without following links) is asked for
// through the function it passes. A visit error ends the walk with that error.
using SettingsOverviewEntryStat = std::function<Result<struct stat>()>;
using SettingsOverviewEntryVisitor = std::function<Error(
    const SettingsOverviewRoot& root, std::string_view name, const SettingsOverviewEntryStat& stat)>;
using SettingsOverviewWalker =
    std::function<Error(SettingsOverviewScanPhase phase, const std::vector<SettingsOverviewRoot>& roots,
                        const SettingsOverviewEntryVisitor& visit)>;
using SettingsOverviewSameFile = std::function<bool(const struct stat& a, const struct stat& b)>;

struct SettingsOverviewScanOps {
  SettingsOverviewWalker walk;         // unset: WalkSettingsOverviewDirectoryEntries
  SettingsOverviewOpener open;         // unset: OpenSettingsOverviewSource
  SettingsOverviewSameFile same_file;  // unset: SameSettingsOverviewFile
};

// Same device and inode.
bool SameSettingsOverviewFile(const struct stat& a, const struct stat& b);

// The program's walker: each root opened with O_DIRECTORY, listed 256 entries at a
// time, entries' statuses by fstatat without following links, and the root checked
// through the descriptor and by its path after the listing (source_changed when it
// was replaced or changed; source_unreadable when it cannot be opened or listed).
Error WalkSettingsOverviewDirectoryEntries(SettingsOverviewScanPhase phase,
                                           const std::vector<SettingsOverviewRoot>& roots,
                                           const SettingsOverviewEntryVisitor& visit);

// The session directories as canonical roots (absolute, cleaned, links resolved),
// sorted by identity, one per directory, at most 64; the reasons are normalised.
std::pair<std::vector<SettingsOverviewRoot>, std::vector<std::string>> CanonicalSettingsOverviewRoots(
    const std::vector<std::string>& paths, const SettingsOverviewSameFile& same_file = {});

using SettingsOverviewConsume = std::function<Error(const SettingsOverviewSessionRecord&)>;

// Scans the roots, handing each session's record to consume in candidate key order.
// Fails with source_unreadable or source_changed as the walk and the reads decide, or
// with consume's error.
Result<SettingsOverviewScanResult> DiscoverSettingsOverviewSources(
    const std::vector<SettingsOverviewRoot>& roots, const SettingsOverviewConsume& consume,
    const SettingsOverviewScanOps& ops = {});

// Success when a fresh listing and fresh opens (nothing decoded) of the roots give the
// expected fingerprint; source_changed for every mismatch or failure.
Error VerifySettingsOverviewManifestFingerprint(const std::vector<SettingsOverviewRoot>& roots,
                                                const SettingsOverviewFingerprint& expected,
                                                const SettingsOverviewScanOps& ops = {});

}  // namespace kestrune::desktop::overview
