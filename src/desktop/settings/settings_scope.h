// The settings scope a request of the settings pages names, and the same scope once
// it has been checked against the active tab. The authorised scope carries an opaque
// id that files may hold (snapshot folders, the change audit) without revealing the
// workspace, and one of 64 process-wide write stripes serialises the writers of a
// scope. Every reader and writer follows one pattern: authorise, check the location
// (settings_location.h), do the work, and confirm the scope again before anything is
// answered or written, so a request from a tab that changed meanwhile is refused:
//
//   SettingsWrites& writes = app.settings().writes();
//   AuthorizedSettingsScope scope = TRY(writes.AuthorizeSettingsScope(requested));
//   SettingsScopeWriteHold stripe(scope.id);                 // writers only
//   TRY(AuthorizeSettingsMutationLocation("models", "knowledge-model", "set", scope));
//   ... the work ...
//   TRY(writes.RevalidateSettingsScope(scope));              // before answering
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/core/lock_order.h"

namespace kestrune::desktop {

// "global", "project" or "profile" (compared trimmed and lower-cased; empty is global).
using SettingsScopeKind = std::string;

inline const Error kErrSettingsScopeUnavailable = Error::New("settings scope unavailable");

// The page's name for that refusal (the error reply's kind): while the tab is being
// replaced it reads the settings again a few times, and the bots page says it has no
// bot settings here, without reading the words.
inline constexpr std::string_view kSettingsScopeUnavailableReply = "scope-unavailable";

// kErrSettingsScopeUnavailable as every refusal hands it on: in the interface's
// language, kept so a notice turns with the language, and of its kind for the page.
// Is still finds the sentinel in it.
Error SettingsScopeUnavailable();

// The scope as the page sends it.
struct SettingsScope {
  SettingsScopeKind kind;      // "kind"
  std::string workspace_root;  // "workspaceRoot", omitted when empty
  std::string skill_profile;   // "skillProfile", omitted when empty

  // "profile:<profile>:<root>" for kind exactly "profile", "project:<root>" for
  // exactly "project", else "global"; nothing is trimmed or folded, so "Project" is
  // global. The key of appearance transitions.
  std::string CanonicalKey() const;
  bool operator==(const SettingsScope&) const = default;
};
void to_json(Json& j, const SettingsScope& v);
Error FromJson(const Json& j, SettingsScope* out);

// A scope that passed authorisation against the active tab; held in memory only.
struct AuthorizedSettingsScope {
  std::string id;  // "ss_" and 32 lower-case hex digits
  SettingsScopeKind kind;
  // Global: the tab's root, trimmed; project and profile: its resolved path.
  std::string workspace_root;
  std::string skill_profile;  // always the tab's: "standard" or "student"
  bool student_mode = false;
  std::string tab_id;
};

// The tab-independent normalisation used by the appearance methods: the kind trimmed
// and lower-cased ("global" when empty); a global scope takes no root or profile; a
// project or profile scope needs a root, made absolute and cleaned; a profile scope
// "standard" or "student"; a project scope no profile. Errors quote the input as given.
Result<SettingsScope> NormalizeSettingsScope(std::string_view kind, std::string_view workspace_root,
                                             std::string_view skill_profile);

// What the authorisation knows of the tab, copied under the App lock.
struct SettingsScopeTabFacts {
  std::string id;
  bool student_mode = false;
  std::string scope;  // the tab's scope text, trimmed and lower-cased
  std::string workspace_root;
  std::string skill_profile;
};

// The check behind the App's authorisation and re-validation; every refusal is
// kErrSettingsScopeUnavailable. A project or profile scope needs a project tab whose
// root and the requested one both resolve (the last component no link) to one
// directory; the scope then carries the tab root's resolved path.
Result<AuthorizedSettingsScope> AuthorizeSettingsScopeForTab(std::string_view kind,
                                                             std::string_view workspace_root,
                                                             std::string_view skill_profile,
                                                             const SettingsScopeTabFacts& tab);

struct CanonicalSettingsRoot {
  std::string path;  // every link resolved
  struct stat info;  // of that directory
};
// The trimmed path made absolute and cleaned, refused when its last component is a
// link or it is no directory, then resolved.
Result<CanonicalSettingsRoot> CanonicalSettingsWorkspaceRoot(std::string_view path);

// "ss_" and the first 16 bytes (hex) of SHA-256 over "kestrune-settings-scope-v1",
// NUL, kind, NUL, profile, NUL, the root's path identity in the usage overview's
// form (overview::SettingsOverviewPathIdentityForPlatform, without case folding).
std::string OpaqueSettingsScopeID(std::string_view kind, std::string_view workspace_root,
                                  std::string_view skill_profile);
// The id of the global scope without a profile: where snapshots of the global
// settings are kept. It differs from both global ids that tabs are given.
std::string SettingsSnapshotGlobalScopeID();

inline constexpr size_t kSettingsScopeWriteStripes = 64;
// The stripe of a scope id: the first byte of SHA-256 of the id, AND 63. Scopes may
// share a stripe; a scope always gets the same one.
size_t SettingsScopeWriteLockIndex(std::string_view scope_id);
std::mutex& SettingsScopeWriteLock(std::string_view scope_id);

// Holds the stripe of a scope id for the lifetime of the object, recorded as the
// outermost rank of the lock-order check (before the App's settings write lock,
// the appearance lease, the tab controller locks and the App lock).
class SettingsScopeWriteHold {
 public:
  explicit SettingsScopeWriteHold(std::string_view scope_id);
  SettingsScopeWriteHold(const SettingsScopeWriteHold&) = delete;
  SettingsScopeWriteHold& operator=(const SettingsScopeWriteHold&) = delete;

 private:
  LockRankGuard rank_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace kestrune::desktop
