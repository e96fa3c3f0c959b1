// The persisted overview cache's file: its record, the strict reading of one file and
// the check that a cached value is one the aggregation could have produced, so that a
// damaged or planted file is deleted instead of shown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/view.h"

namespace kestrune::desktop::overview {

inline constexpr std::string_view kSettingsOverviewCacheFolder = "settings-overview";
inline constexpr std::string_view kSettingsOverviewCacheFilePrefix = "settings-overview-v1-";
inline constexpr std::string_view kSettingsOverviewCacheFileSuffix = ".json";
inline constexpr int64_t kSettingsOverviewMaxCacheBytes = 8 * 1024 * 1024;

// One file: "schema" 1, the key and the manifest fingerprint in lower-case hex, and
// the value, in that order and nothing else.
struct SettingsOverviewPersistedCache {
  int64_t schema = 0;
  std::string key_hash;
  std::string manifest_hash;
  SettingsOverviewCachedValue value;
};

std::string SettingsOverviewHex(std::span<const uint8_t> bytes);

// 32 bytes from exactly 64 lower-case hex digits; source_corrupt otherwise.
Result<std::array<uint8_t, 32>> DecodeSettingsOverviewHash(std::string_view text);

// Exists, is a directory and no link, examined without following links, and gives
// nothing to group or others.
bool ValidateSettingsOverviewCacheDirectory(const std::string& path);

// Totals, buckets, rankings and health items within their bounds and rules, reasons
// in normal form, times in order.
bool ValidateSettingsOverviewCachedValue(const SettingsOverviewCachedValue& value);

struct SettingsOverviewPersistedRead {
  SettingsOverviewPersistedCache record;
  SettingsOverviewFingerprint fingerprint{};
};

// Reads and checks the file at path for key: source_unreadable when its folder is no
// valid cache base, it cannot be opened or is open to group or others;
// source_corrupt when it is too large, has a repeated key (under case folding),
// another shape than the record's, another key or an invalid value; the open file's
// recheck error when it changed while read.
Result<SettingsOverviewPersistedRead> ReadSettingsOverviewPersistedCache(const std::string& path,
                                                                         const SettingsOverviewCacheKey& key);

// The compact bytes of a record.
Result<std::string> MarshalSettingsOverviewPersistedCache(const SettingsOverviewPersistedCache& record);

}  // namespace kestrune::desktop::overview
