// The vocabulary every part of the usage overview shares: the request the settings
// page sends and its canonical form and key, the closed list of partial reason codes,
// the identity of a session root, and the environment one overview is computed
// against, with the fingerprint of the local time zone that is part of every cache key.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "base/timeutil_zone.h"

namespace kestrune::desktop::overview {

inline const Error kErrInvalidSettingsOverviewRequest = Error::New("invalid_settings_overview_request");

// What the page asks for.
struct SettingsOverviewRequest {
  std::string request_key;  // must be the canonical key of the other fields
  std::string range;        // "30d", "90d", "365d" or "all"
  std::string granularity;  // "day", "week" or "month"
  std::string profile;      // "standard", "student" or "all"
  bool force = false;       // compute afresh even when a cached result exists
};

void to_json(Json& j, const SettingsOverviewRequest& v);
Error FromJson(const Json& j, SettingsOverviewRequest* out);

// A request in canonical form: lower-case values, the canonical key, and the
// internal key (range, granularity and profile joined by zero bytes).
struct NormalizedSettingsOverviewRequest {
  std::string request_key;
  std::string range;
  std::string granularity;
  std::string profile;
  bool force = false;
  std::string internal_key;
};

// "ov1:30d:day:all" for those values.
std::string SettingsOverviewCanonicalKey(std::string_view range, std::string_view granularity,
                                         std::string_view profile);

// Trims and lower-cases range, granularity and profile, checks each against its list
// and requires request_key to equal the canonical key byte for byte. Every failure
// is kErrInvalidSettingsOverviewRequest.
Result<NormalizedSettingsOverviewRequest> NormalizeSettingsOverviewRequest(std::string_view request_key,
                                                                           std::string_view range,
                                                                           std::string_view granularity,
                                                                           std::string_view profile, bool force);

// Whether value equals one of allowed exactly.
bool SettingsOverviewAllowed(std::string_view value, std::initializer_list<std::string_view> allowed);

// The partial reason codes an overview may carry; any other text is dropped.
inline constexpr std::string_view kSettingsOverviewReasons[] = {
    "bucket_limit",      "byte_limit",          "cache_invalid",        "capability_limit",
    "correlations_dropped", "entry_limit",      "history_truncated",    "invalid_record",
    "key_limit",         "mixed_currency",      "names_dropped",        "numeric_overflow",
    "profile_unknown",   "record_limit",        "recovery_profile_unknown", "root_limit",
    "run_limit",         "source_changed",      "source_corrupt",       "source_limit",
    "source_oversize",   "source_unreadable",   "unsupported_version",  "usage_unknown",
};

bool IsSettingsOverviewReason(std::string_view code);
// The known codes among reasons, each once, in ascending byte order; empty (never
// absent) when none is left.
std::vector<std::string> NormalizeSettingsOverviewReasons(const std::vector<std::string>& reasons);

// The fingerprint of a time zone as of t: 64 lower-case hex digits over the zone's
// name and its abbreviation and offset every 14 days from 1970 to the end of the
// year after next (of t's year in the zone). It changes with the name, with any rule
// in force over that span and with each new year. Empty without a zone.
std::string SettingsOverviewTimezoneFingerprint(const Time& t, const LocalZone* zone);

// The identity of a session root: the trimmed path, cleaned lexically; empty for a
// blank path. With fold_case (platforms whose file names ignore case) backslashes
// become slashes first and the result is case-folded; this platform passes false.
std::string SettingsOverviewPathIdentityForPlatform(std::string_view path, bool fold_case = false);

// One canonical session directory to scan.
struct SettingsOverviewRoot {
  std::string path;      // absolute, cleaned, links resolved
  std::string identity;  // SettingsOverviewPathIdentityForPlatform(path)
  struct stat info {};   // the directory's status when the root was made
};

// What one overview is computed against.
struct SettingsOverviewEnvironment {
  std::vector<SettingsOverviewRoot> roots;
  std::optional<LocalZone> location;
  std::string timezone_id;  // SettingsOverviewTimezoneFingerprint(now, location)
  std::string civil_date;   // the local date of now, "2026-12-17"
  Time now;
  std::vector<std::string> partial_reasons;  // normalised
};

// The local date of t as "YYYY-MM-DD".
std::string SettingsOverviewCivilDate(const Time& t, const LocalZone& zone);

}  // namespace kestrune::desktop::overview
