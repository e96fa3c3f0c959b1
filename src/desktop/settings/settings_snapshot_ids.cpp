#include "desktop/settings/settings_snapshot_ids.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop {

namespace {

bool SettingsSnapshotIDHex(std::string_view prefix, std::string_view id) {
  if (!strings::HasPrefix(id, prefix) || id.size() != prefix.size() + 32) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct SettingsOverviewSuffix {
  std::string plain;
  std::string folded;  // for volumes that ignore case
  SettingsOverviewEntryKind kind;
};

// In the order they are tested.
const std::array<SettingsOverviewSuffix, 3>& SettingsOverviewSuffixes() {
  static const std::array<SettingsOverviewSuffix, 3> table = [] {
    std::array<SettingsOverviewSuffix, 3> t = {{
        {".jsonl.telemetry.json", "", SettingsOverviewEntryKind::kTelemetry},
        {".jsonl.meta", "", SettingsOverviewEntryKind::kMetadata},
        {".cleanup-pending.json", "", SettingsOverviewEntryKind::kCleanup},
    }};
    for (auto& s : t) s.folded = telemetry::StableSimpleFoldString(s.plain);
    return t;
  }();
  return table;
}

// The byte offset at which the last n runes of path begin, or nullopt when it has
// fewer.
std::optional<size_t> SettingsOverviewLastRunes(std::string_view path, size_t n) {
  size_t end = path.size();
  for (size_t i = 0; i < n; ++i) {
    if (end == 0) return std::nullopt;
    end -= strings::DecodeLastRune(path.substr(0, end)).size;
  }
  return end;
}

}  // namespace

bool ValidSettingsSnapshotID(std::string_view id) { return SettingsSnapshotIDHex("snap_", strings::TrimSpace(id)); }

bool ValidSettingsScopeID(std::string_view id) { return SettingsSnapshotIDHex("ss_", id); }

std::optional<SettingsOverviewEntry> ClassifySettingsOverviewEntry(std::string_view path, bool case_insensitive) {
  for (const auto& s : SettingsOverviewSuffixes()) {
    if (!case_insensitive) {
      if (strings::HasSuffix(path, s.plain))
        return SettingsOverviewEntry{std::string(path.substr(0, path.size() - s.plain.size())), s.kind};
      continue;
    }
    // The suffixes are ASCII, one rune a byte; a path's rune may be longer (the
    // Kelvin sign folds like "k").
    std::optional<size_t> start = SettingsOverviewLastRunes(path, s.plain.size());
    if (start && telemetry::StableSimpleFoldString(path.substr(*start)) == s.folded)
      return SettingsOverviewEntry{std::string(path.substr(0, *start)), s.kind};
  }
  return std::nullopt;
}

}  // namespace kestrune::desktop
