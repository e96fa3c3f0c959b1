// The settings change audit: "settings-changes.json" in the configuration home, a
// private list of at most 100 entries, oldest first, saying which scope, domain,
// field and operation changed the user settings file through the settings pages,
// to which revision, and when. It is not authoritative (the settings file is the
// truth), so a damaged audit never stops a change: the change's answer says
// "unavailable" instead, and the file is left as it was.
//
//   if (Error err = AppendNonAuthoritativeSettingsAudit(scope.id, domain, field, op, revision, now)) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::desktop {

inline const Error kErrSettingsAuditStorageUnavailable = Error::New("settings audit storage is unavailable");
inline const Error kErrSettingsAuditFileUnsafe = Error::New("settings audit file is unsafe");
inline const Error kErrSettingsAuditFileTooLarge = Error::New("settings audit file is too large");
inline const Error kErrSettingsAuditCorrupt = Error::New("settings audit is corrupt");

inline constexpr size_t kSettingsAuditMaxBytes = 131072;
inline constexpr size_t kSettingsAuditMaxEntries = 100;

// The audit's path, "" without a configuration home.
std::string SettingsAuditPath();

// A scope id beginning "ss_", a revision, a field of the domain (or none), "set" or
// "restore", and an RFC 3339 time.
bool ValidSettingsAuditEntry(std::string_view scope_id, std::string_view domain, std::string_view field_id,
                             std::string_view operation, std::string_view revision, std::string_view at);

// For a caller holding the settings write lock and the user file's configuration
// lock. Nothing is written when the existing file fails a check.
Error AppendNonAuthoritativeSettingsAudit(std::string_view scope_id, std::string_view domain,
                                          std::string_view field_id, std::string_view operation,
                                          std::string_view revision, const Time& now);

}  // namespace kestrune::desktop
