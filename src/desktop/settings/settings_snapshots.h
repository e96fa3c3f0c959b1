// Settings snapshots: small private documents that hold the restorable part of the
// user's global settings as it was at one moment, why it was taken and the
// revision it was taken from. They are the user's way back from a change gone
// wrong, so a document holds no secret and no path: no provider key, no proxy
// address, user name or password, no sandbox path, no bot setting, and only texts
// that pass the safe-text rule (short, printable, not shaped like a path).
//
// The store is the state home's "settings-snapshots" folder, one owner-only folder
// per scope id (always the global one) and one 0600 file per snapshot. Anything else
// in a scope folder makes the store read as corrupt, except the temporary file a
// killed writer left, which is swept. Every reader and writer holds the user
// settings file's configuration lock.
//
//   SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(cfg);
//   TRY(ApplySettingsSnapshotPayload(cfg, p));          // "settings snapshot is corrupt"
//   auto changes = SettingsSnapshotChanges(current, p);  // what a restore would change
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_scope.h"

namespace kestrune::desktop {

// Distinct values; callers compare them by identity, also when wrapped.
inline const Error kErrInvalidSettingsSnapshotID = Error::New("invalid settings snapshot id");
inline const Error kErrSettingsSnapshotNotFound = Error::New("settings snapshot not found");
inline const Error kErrSettingsSnapshotCorrupt = Error::New("settings snapshot is corrupt");
inline const Error kErrSettingsSnapshotRetentionFull = Error::New("settings snapshot retention is full");
inline const Error kErrManualSettingsSnapshotRetentionFull =
    Error::New("manual settings snapshot retention is full");
inline const Error kErrSettingsSnapshotStorageUnavailable = Error::New("settings snapshot storage is unavailable");
inline const Error kErrSettingsChangeNotRecoverable = Error::New("settings change cannot be safely recovered");
// The page's name for that refusal (the error reply's kind): it says what the refusal
// means for the change without reading the words.
inline constexpr std::string_view kSettingsChangeNotRecoverableReply = "not-recoverable";

inline constexpr size_t kSettingsSnapshotMaxBytes = 262144;
inline constexpr int kSettingsSnapshotLimit = 20;
inline constexpr int kSettingsSnapshotManualLimit = 15;
inline constexpr size_t kSettingsSnapshotRuleLimit = 128;

// ---- The payload ----

struct SettingsSnapshotGeneral {
  std::string language, layout_style, close_behavior, display_mode, status_bar_style;
  std::vector<std::string> status_bar_items;
  std::string default_tool_approval_mode;
  bool expand_thinking = false;
  bool operator==(const SettingsSnapshotGeneral&) const = default;
};
struct SettingsSnapshotModels {
  std::optional<std::string> default_model, knowledge_model_mode, knowledge_model_ref;
  std::optional<std::string> planner_model, subagent_model, subagent_effort;
  std::string auto_plan;  // "on" or "off"
  bool operator==(const SettingsSnapshotModels&) const = default;
};
struct SettingsSnapshotPermissions {
  std::string mode;
  std::optional<std::vector<std::string>> allow, ask, deny;
  bool operator==(const SettingsSnapshotPermissions&) const = default;
};
struct SettingsSnapshotSandbox {
  std::string bash;
  bool network = false;
  std::string shell;
  bool operator==(const SettingsSnapshotSandbox&) const = default;
};
struct SettingsSnapshotNetwork {
  std::string proxy_mode, type;
  int64_t port = 0;
  bool operator==(const SettingsSnapshotNetwork&) const = default;
};
struct SettingsSnapshotUpdates {
  bool check_updates = true;
  bool operator==(const SettingsSnapshotUpdates&) const = default;
};
struct SettingsSnapshotPayload {
  SettingsSnapshotGeneral general;
  SettingsSnapshotModels models;
  SettingsSnapshotPermissions permissions;
  SettingsSnapshotSandbox sandbox;
  SettingsSnapshotNetwork network;
  DesktopAppearanceSnapshot appearance;
  SettingsSnapshotUpdates updates;
  bool operator==(const SettingsSnapshotPayload&) const = default;
};

struct SettingsSnapshotDocument {
  int64_t version = 0;
  std::string id, scope_id;
  int64_t created_at = 0;
  std::string reason, domain, trigger_field;
  bool automatic = false;
  std::string source_revision;
  SettingsSnapshotPayload settings;
};

struct SettingsSnapshotChangeView {
  std::string domain, field;
  std::string before_state, after_state;  // each omitted when empty
  bool values_hidden = false;             // omitted when false
  bool operator==(const SettingsSnapshotChangeView&) const = default;
};

struct SettingsSnapshotView {
  std::string id, scope_id;
  int64_t created_at = 0;
  std::string reason, domain, trigger_field;
  bool automatic = false;
  std::string source_revision;
  int64_t protected_field_count = 0;
  std::vector<SettingsSnapshotChangeView> changes;  // never null
};

struct SettingsSnapshotCapacityView {
  bool known = false;
  int64_t used = 0, limit = kSettingsSnapshotLimit, manual = 0, automatic = 0;
  int64_t manual_limit = kSettingsSnapshotManualLimit;
  bool manual_ready = false, automatic_ready = false;
};

void to_json(Json& j, const SettingsSnapshotPayload& v);
void to_json(Json& j, const SettingsSnapshotDocument& v);
void to_json(Json& j, const SettingsSnapshotChangeView& v);
void to_json(Json& j, const SettingsSnapshotView& v);
void to_json(Json& j, const SettingsSnapshotCapacityView& v);

// ---- Texts and identifiers ----

// Empty, or valid UTF-8 of at most 256 bytes, without surrounding blanks or control
// characters, and not shaped like a path.
bool SafeSettingsSnapshotText(std::string_view s);
bool SettingsSnapshotContainsPath(std::string_view s);
// A non-empty safe text without an absolute path argument ("(/" or "(\").
bool SafeSettingsSnapshotRule(std::string_view s);
// Exactly 64 lower-case hex digits.
bool ValidSettingsRevision(std::string_view s);
// "snap_" and 32 hex digits of 16 secure random bytes.
Result<std::string> NewSettingsSnapshotID();

// ---- Capture, apply, changes and coverage ----

SettingsSnapshotPayload CaptureSettingsSnapshotPayload(const config::Config& cfg);
// Checks every section, then writes it into cfg; a fixed knowledge model is resolved
// in cfg (its refusal wraps the corrupt error with the model's message). Every
// failure is kErrSettingsSnapshotCorrupt; one after the checks leaves cfg partly
// written, and the caller discards it.
Error ApplySettingsSnapshotPayload(config::Config& cfg, const SettingsSnapshotPayload& payload);
// The check of a document: the same apply on a fresh default configuration, with the
// knowledge model checked for its form only, since a fixed model of the user's own
// provider cannot resolve among the defaults.
Error ValidateSettingsSnapshotPayload(const SettingsSnapshotPayload& payload);
std::vector<SettingsSnapshotChangeView> SettingsSnapshotChanges(const SettingsSnapshotPayload& current,
                                                                const SettingsSnapshotPayload& snapshot);
// Whether an automatic snapshot of this reason can restore the field about to change;
// kErrSettingsChangeNotRecoverable when it cannot.
Error ValidateSettingsSnapshotRecoveryCoverage(const config::Config* cfg, std::string_view reason,
                                               std::string_view domain, std::string_view trigger_field);
int64_t SettingsSnapshotRecoverableFieldCount(const SettingsSnapshotPayload& payload);

// ---- Documents and the store ----

// Reason, domain and automatic flag agree with the reason table.
Error ValidateSettingsSnapshotRequest(std::string_view reason, std::string_view domain, bool automatic);
Error ValidateSettingsSnapshotDocument(std::string_view scope_id, std::string_view snapshot_id,
                                       const SettingsSnapshotDocument& doc);
SettingsSnapshotView SettingsSnapshotViewOf(const SettingsSnapshotDocument& doc);
SettingsSnapshotCapacityView SettingsSnapshotCapacity(const std::vector<SettingsSnapshotDocument>& docs);

// "" where there is none (no state home, a malformed scope or snapshot id).
std::string SettingsSnapshotBaseDir();
std::string SettingsSnapshotScopeDir(std::string_view scope_id);
std::string SettingsSnapshotPath(std::string_view scope_id, std::string_view snapshot_id);

Error EnsureSettingsSnapshotScopeDirectory(std::string_view scope_id);
// Whether the scope folder exists; a missing folder is no error.
Result<bool> ValidateSettingsSnapshotScopeDirectory(std::string_view scope_id);

struct SettingsSnapshotStore {
  std::vector<SettingsSnapshotView> views;  // newest first
  std::vector<SettingsSnapshotDocument> documents;
};
Result<SettingsSnapshotStore> ReadSettingsSnapshotDocuments(std::string_view scope_id, bool create);
Result<SettingsSnapshotDocument> ReadSettingsSnapshotDocument(std::string_view scope_id,
                                                              std::string_view snapshot_id);
// The strict reading of a document's bytes, before its validation.
Result<SettingsSnapshotDocument> DecodeSettingsSnapshotDocument(std::string_view text);

// What a creation takes from outside, replaceable by tests.
struct SettingsSnapshotHooks {
  std::function<int64_t()> now_millis;                 // the wall clock
  std::function<Result<std::string>()> new_id;         // NewSettingsSnapshotID
  std::function<Error(const std::string& path, std::string_view data)> write;  // the private write
};

struct SettingsSnapshotCreateRequest {
  std::string source_revision, reason, domain;
  bool automatic = false;
  std::string trigger_field;
  SettingsSnapshotPayload payload;
  // Hand the eviction victim back instead of removing it, for a caller that removes
  // it only once its own change is saved.
  bool defer_eviction = false;
};
struct SettingsSnapshotCreated {
  SettingsSnapshotView view;
  std::string path;         // the new document
  std::string victim_path;  // the document to evict, when eviction was deferred
};
// For a caller holding the configuration file lock, with a global authorised scope.
Result<SettingsSnapshotCreated> CreateSettingsSnapshotDocument(const AuthorizedSettingsScope& scope,
                                                               const SettingsSnapshotCreateRequest& request,
                                                               const SettingsSnapshotHooks& hooks);

}  // namespace kestrune::desktop
