// The identifier patterns of settings snapshots and the file suffixes the usage
// overview's scan sorts files by. Both are fixed tables, built once.
//
//   if (!ValidSettingsSnapshotID(id)) return Fail(...);
//   if (auto hit = ClassifySettingsOverviewEntry(path, case_insensitive)) ... hit->kind ...
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::desktop {

// "snap_" and 32 lower-case hexadecimal digits, once surrounding blanks are trimmed.
bool ValidSettingsSnapshotID(std::string_view id);
// "ss_" and 32 lower-case hexadecimal digits, exactly (nothing is trimmed).
bool ValidSettingsScopeID(std::string_view id);

enum class SettingsOverviewEntryKind { kMetadata = 1, kTelemetry = 2, kCleanup = 3 };
struct SettingsOverviewEntry {
  std::string session_path;  // the scanned path without its suffix
  SettingsOverviewEntryKind kind;
  bool operator==(const SettingsOverviewEntry&) const = default;
};
// By its suffix, tested in the order telemetry (".jsonl.telemetry.json"), metadata
// (".jsonl.meta"), cleanup marker (".cleanup-pending.json"); on a volume that ignores
// case the suffixes are compared in case-folded form. Nothing for any other file.
std::optional<SettingsOverviewEntry> ClassifySettingsOverviewEntry(std::string_view path, bool case_insensitive);

}  // namespace kestrune::desktop
