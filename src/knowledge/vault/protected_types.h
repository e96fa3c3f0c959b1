// The records of the protected vault's state: items and their secrets, access
// events, settings with the index configuration and the scoped grants, and export
// journals; the text enumerations of the subsystem, the fixed limits, the metadata
// normalisation, and the whole-state validation that every read runs and every write
// runs first. A state that fails it is never used nor written.
//
//   protectedVaultState state = newProtectedVaultState();
//   appendAccessEventsLocked(state, events);
//   TRY(validateProtectedVaultState(state, kProtectedVaultLimits));
//   clearProtectedVaultState(state, observer);   // on every way out
//
// The capture-facing types (ProtectedItemPolicy, ProtectedAccessContext, the shared
// errors) are the core's, in knowledge/protected.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/protected.h"

namespace kestrune::knowledge::vault {

bool knownProtectedMode(std::string_view mode);
bool knownProtectedModelSendPolicy(std::string_view policy);
bool knownSensitiveOperation(std::string_view operation);
bool knownProtectedIndexMode(std::string_view mode);
bool knownProtectedGrantPurpose(std::string_view purpose);
// "exported", "published_verification_incomplete", "publication_failed",
// "publication_outcome_unknown_after_interruption".
bool knownProtectedExportOutcome(std::string_view outcome);

struct protectedVaultLimits {
  int64_t max_file_size = 0;
  int64_t max_items = 0;
  int64_t max_access_events = 0;
  int64_t max_archive_exports = 0;
};
inline constexpr protectedVaultLimits kProtectedVaultLimits{int64_t{64} << 20, 4096, 8192, 128};
inline constexpr size_t kMaxProtectedSecretBytes = size_t{1} << 20;
inline constexpr size_t kMaxProtectedTextBytes = 1024;
inline constexpr size_t kMaxProtectedListEntries = 256;
inline constexpr size_t kMaxProtectedGrants = 256;
inline constexpr size_t kProtectedExportTokenBytes = 32;

struct ProtectedPublicMetadata {
  std::string id;
  std::string category;
  std::string service;
  std::string account_alias;
  std::vector<std::string> tags;
  std::string project_id;
  bool operator==(const ProtectedPublicMetadata&) const = default;
};

struct ProtectedItem {
  std::string id;
  std::string category;
  std::string service;
  std::string account_alias;
  std::vector<std::string> tags;
  std::string project_id;
  std::vector<std::string> source_refs;
  ProtectedItemPolicy policy;
  Time created_at;
  Time updated_at;

  ProtectedPublicMetadata PublicMetadata() const;
};

struct ProtectedSecret {
  std::string item_id;
  std::string secret;  // owned; wiped by clearProtectedVaultState
};

struct protectedVaultRecord {
  ProtectedItem item;
  ProtectedSecret secret;
};

struct ProtectedAccessEvent {
  std::string actor;
  std::string operation;
  std::string item_id;
  std::string purpose;
  std::string decision;
  std::string grant_id;
  std::string result;
  Time at;
  bool operator==(const ProtectedAccessEvent&) const = default;
};

struct ProtectedIndexScope {
  bool all_items = false;
  std::vector<std::string> item_ids;
  std::vector<std::string> categories;
  std::vector<std::string> project_ids;
};

struct ProtectedIndexConfiguration {
  bool enabled = false;
  std::string mode = "exact";
  ProtectedIndexScope scope;
};

struct ProtectedScopedGrant {
  std::string id;
  std::string item_id;
  std::string category;
  std::string project_id;
  std::string provider;
  std::string model;
  std::string purpose;
  int64_t max_bytes = 0;
  Time expires_at;
  uint64_t epoch = 0;
  std::string session_id;
};

struct ProtectedSettings {
  std::string local_mode = "user_first";
  bool require_authentication_reveal = false;
  bool require_authentication_copy = false;
  int64_t clipboard_timeout_seconds = 60;
  ProtectedIndexConfiguration index;
  std::string model_send = "ask_every_time";
  uint64_t epoch = 1;
  // Written as [] when present and empty, as null when an epoch advance emptied it;
  // read back alike as an empty list.
  std::optional<std::vector<ProtectedScopedGrant>> grants = std::vector<ProtectedScopedGrant>{};

  const std::vector<ProtectedScopedGrant>& Grants() const;
};

struct protectedArchiveExportJournal {
  std::string operation_id;
  std::string token;  // owned, 32 bytes; wiped by clearProtectedVaultState
  std::vector<std::string> item_ids;
  std::string actor;
  bool authenticated = false;
  bool authoritative_current_user = false;
  std::string purpose;
  bool host_verified = false;
  Time prepared_at;
  Time finalized_at;  // the zero time while pending
  std::string outcome;
};

// The decrypted state. Absent members are what a decoded document lacked (or held as
// null); the whole-state validation refuses absent items or events.
struct protectedVaultState {
  std::optional<std::map<std::string, protectedVaultRecord>> items;
  std::optional<std::vector<ProtectedAccessEvent>> access_events;
  uint64_t omitted_access_events = 0;
  std::optional<std::map<std::string, protectedArchiveExportJournal>> archive_exports;
  std::optional<ProtectedSettings> settings;
};

// Metadata texts.
std::optional<std::string> normalizeProtectedMetadata(std::string_view text);
std::string protectedPublicMetadataValue(std::string_view text);
std::optional<std::vector<std::string>> normalizeProtectedMetadataList(const std::vector<std::string>& texts);
bool validProtectedItemMetadata(const ProtectedItem& item);
bool validProtectedAuditText(std::string_view text);
bool validProtectedTime(const Time& t);

// Settings, scope, grants and journals.
ProtectedSettings newDefaultProtectedSettings();
// A copy with the epoch one higher, the index disabled and no grants, or
// kErrProtectedCapacity when the epoch is already the largest.
Result<ProtectedSettings> disabledProtectedSettings(const ProtectedSettings& settings);
ProtectedSettings cloneProtectedSettings(const ProtectedSettings& settings);
void clearProtectedSettings(ProtectedSettings& settings);
bool validProtectedSettings(const ProtectedSettings& settings);
bool validProtectedIndexConfiguration(const ProtectedIndexConfiguration& config);
bool validProtectedIndexScope(const ProtectedIndexScope& scope);
bool emptyProtectedIndexScope(const ProtectedIndexScope& scope);
bool validPersistedProtectedGrant(uint64_t epoch, const std::map<std::string, protectedVaultRecord>& items,
                                  const ProtectedScopedGrant& grant);
bool validProtectedArchiveJournal(std::string_view key, const protectedArchiveExportJournal& journal);

// The state as a whole.
protectedVaultState newProtectedVaultState();
void normalizeProtectedVaultState(protectedVaultState& state);
// Nothing, or kErrProtectedVaultCorrupt whichever rule failed.
Error validateProtectedVaultState(const protectedVaultState& state, const protectedVaultLimits& limits);
// The same for a state that was validated whole when it was read from the file and
// whose records have since changed only as changed_items names (the ids of records
// added or changed; a removed one may be named too): the other records are as they were
// validated and are not looked at again, since their metadata checks are most of the
// validation of a large state. Everything else is checked as above.
Error validateProtectedVaultStateChanged(const protectedVaultState& state, const protectedVaultLimits& limits,
                                         std::span<const std::string_view> changed_items);
// Shows each secret and token to observer, wipes it and drops every record, event,
// journal and the settings.
void clearProtectedVaultState(protectedVaultState& state, const ByteClearObserver& observer);
// Appends events and keeps at most limits.max_access_events, the oldest dropped and
// counted in omitted_access_events (which stops at the largest value).
void appendAccessEventsLocked(protectedVaultState& state, std::vector<ProtectedAccessEvent> events,
                              const protectedVaultLimits& limits = kProtectedVaultLimits);

ProtectedItem cloneProtectedItem(const ProtectedItem& item);
protectedVaultRecord cloneProtectedVaultRecord(const protectedVaultRecord& record);
std::vector<ProtectedAccessEvent> cloneProtectedAccessEvents(const std::vector<ProtectedAccessEvent>& events);

}  // namespace kestrune::knowledge::vault
