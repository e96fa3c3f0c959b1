/*
 * Turns the settings scope a page asks for into one that can be used, by two separate routes.
 * NormalizeSettingsScope works without a tab and says what was wrong, while
 * AuthorizeSettingsScopeForTab measures the request against a tab's facts, looks at the folders
 * for project and profile kinds, and gives one refusal for any failure. Both fold the kind through
 * the same helper, so they read a blank or oddly cased kind alike. Authorisation ends by hashing
 * kind, profile and root into an id, and that id later picks the mutex a SettingsScopeWriteHold
 * keeps.
 */
#include "desktop/settings/settings_scope.h"

#include <sys/stat.h>

#include <array>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/overview/request.h"
#include "fileutil/file.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

constexpr auto kSettingsScopeFields =
    json::Fields(json::Field{"kind", &SettingsScope::kind},
                 json::Field{"workspaceRoot", &SettingsScope::workspace_root, json::Omit::kEmpty},
                 json::Field{"skillProfile", &SettingsScope::skill_profile, json::Omit::kEmpty});

// Trimming comes before the empty test, so a kind of blanks alone is global too. An unknown kind
// comes back folded, and the caller has to reject it.
std::string SettingsScopeFoldedKind(std::string_view kind) {
  std::string k = strings::ToLower(strings::TrimSpace(kind));
  return k.empty() ? "global" : k;
}

bool SettingsScopeKnownKind(std::string_view kind) {
  return kind == "global" || kind == "project" || kind == "profile";
}

std::array<std::mutex, kSettingsScopeWriteStripes>& SettingsScopeStripes() {
  static std::array<std::mutex, kSettingsScopeWriteStripes> stripes;
  return stripes;
}

}  // namespace

Error SettingsScopeUnavailable() {
  return shell::WithReplyKind(i18n::SayKeptKind(i18n::text::kSettingsScopeUnavailable, kErrSettingsScopeUnavailable),
                              kSettingsScopeUnavailableReply);
}

KESTRUNE_JSON_RECORD(SettingsScope, kSettingsScopeFields, "SettingsScope")
KESTRUNE_WIRE_REQUEST(SettingsScope, kSettingsScopeFields, "SettingsScope");

// The root stands last, so a colon within the path cannot blur the parts while the profile holds
// none.
std::string SettingsScope::CanonicalKey() const {
  if (kind == "profile") return "profile:" + skill_profile + ":" + workspace_root;
  if (kind == "project") return "project:" + workspace_root;
  return "global";
}

// The first failing check decides the message: kind, then root, then profile. Links are not
// resolved and the folder is not checked, unlike in CanonicalSettingsWorkspaceRoot.
Result<SettingsScope> NormalizeSettingsScope(std::string_view kind, std::string_view workspace_root,
                                             std::string_view skill_profile) {
  const std::string k = SettingsScopeFoldedKind(kind);
  if (k == "global") {
    if (!strings::TrimSpace(workspace_root).empty() || !strings::TrimSpace(skill_profile).empty()) {
      return Fail(Error::New("global settings scope cannot include a workspace or profile"));
    }
    return SettingsScope{"global", "", ""};
  }
  if (k != "project" && k != "profile") return Fail(Errorf("unsupported settings scope %q", kind));
  const std::string_view root = strings::TrimSpace(workspace_root);
  if (root.empty()) return Fail(Errorf("%s settings scope requires a workspace root", k));
  Result<std::string> abs = filepath::Abs(root);
  if (!abs) return Fail(Errorf("canonicalize settings workspace: %w", abs.error()));
  std::string clean = filepath::Clean(*abs);
  if (k == "profile") {
    // A blank profile is refused here, as there is no tab to take one from; authorisation accepts
    // it.
    std::string profile = strings::ToLower(strings::TrimSpace(skill_profile));
    if (profile != "student" && profile != "standard") {
      return Fail(Errorf("unsupported settings profile %q", skill_profile));
    }
    return SettingsScope{"profile", std::move(clean), std::move(profile)};
  }
  if (!strings::TrimSpace(skill_profile).empty()) {
    return Fail(Error::New("project settings scope cannot include a profile"));
  }
  return SettingsScope{"project", std::move(clean), ""};
}

Result<CanonicalSettingsRoot> CanonicalSettingsWorkspaceRoot(std::string_view path) {
  // The system calls would see the path only up to a NUL byte.
  if (path.find('\0') != std::string_view::npos) return Fail(SettingsScopeUnavailable());
  // Cleaning has to come before lstat: with a trailing slash left on, lstat would follow a link at
  // the end and report the directory behind it.
  const std::string abs = filepath::Clean(TRY(filepath::Abs(strings::TrimSpace(path))));
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Fail(SettingsScopeUnavailable());
  }
  std::string resolved = TRY(filepath::EvalSymlinks(abs));
  resolved = filepath::Clean(TRY(filepath::Abs(resolved)));
  CanonicalSettingsRoot out{resolved, {}};
  // The folder may have changed since lstat, so the resolved path is checked again, and info
  // belongs to the path that is returned.
  if (::stat(out.path.c_str(), &out.info) != 0 || !S_ISDIR(out.info.st_mode)) {
    return Fail(SettingsScopeUnavailable());
  }
  return out;
}

Result<AuthorizedSettingsScope> AuthorizeSettingsScopeForTab(std::string_view kind,
                                                             std::string_view workspace_root,
                                                             std::string_view skill_profile,
                                                             const SettingsScopeTabFacts& tab) {
  const std::string k = SettingsScopeFoldedKind(kind);
  if (!SettingsScopeKnownKind(k)) return Fail(SettingsScopeUnavailable());
  AuthorizedSettingsScope out{"", k, std::string(strings::TrimSpace(tab.workspace_root)), tab.skill_profile,
                              tab.student_mode, tab.id};
  const std::string_view requested_root = strings::TrimSpace(workspace_root);
  const std::string requested_profile = strings::ToLower(strings::TrimSpace(skill_profile));
  if (k == "global") {
    if (!requested_root.empty() || !requested_profile.empty()) return Fail(SettingsScopeUnavailable());
    // The id leaves the root out although the scope carries the tab's, so tabs of different
    // folders with one profile share a global id.
    out.id = OpaqueSettingsScopeID("global", "", tab.skill_profile);
    return out;
  }
  if (tab.scope != "project" || out.workspace_root.empty() || requested_root.empty()) {
    return Fail(SettingsScopeUnavailable());
  }
  Result<CanonicalSettingsRoot> tab_root = CanonicalSettingsWorkspaceRoot(out.workspace_root);
  Result<CanonicalSettingsRoot> asked = CanonicalSettingsWorkspaceRoot(requested_root);
  // The directories themselves are compared, not their spelling. Both results are tested first
  // because info exists only on success, and a failure of any sort becomes the common refusal.
  if (!tab_root || !asked || !fileutil::SameFile(tab_root->info, asked->info)) {
    return Fail(SettingsScopeUnavailable());
  }
  out.workspace_root = tab_root->path;
  if (k == "project" && !requested_profile.empty()) return Fail(SettingsScopeUnavailable());
  if (k == "profile" && !requested_profile.empty() && requested_profile != tab.skill_profile) {
    return Fail(SettingsScopeUnavailable());
  }
  out.id = OpaqueSettingsScopeID(k, out.workspace_root, tab.skill_profile);
  return out;
}

std::string OpaqueSettingsScopeID(std::string_view kind, std::string_view workspace_root,
                                  std::string_view skill_profile) {
  Sha256Hasher h;
  h.Update("kestrune-settings-scope-v1");
  // The length is given because a view built from the bare literal would be empty. The separators
  // keep neighbouring fields from running together: "ab" and "c" hash differently from "a" and
  // "bc".
  h.Update(std::string_view("\0", 1));
  h.Update(kind);
  h.Update(std::string_view("\0", 1));
  h.Update(skill_profile);
  h.Update(std::string_view("\0", 1));
  h.Update(overview::SettingsOverviewPathIdentityForPlatform(workspace_root));
  return "ss_" + HexEncode(h.Sum().substr(0, 16));
}

std::string SettingsSnapshotGlobalScopeID() {
  return OpaqueSettingsScopeID("global", "", "");
}

size_t SettingsScopeWriteLockIndex(std::string_view scope_id) {
  // The mask is the stripe count less one, so the two must change together, and the count must
  // stay a power of two. A first byte of 116 is 64 + 52, hence stripe 52.
  return static_cast<unsigned char>(Sha256(scope_id)[0]) & 63u;
}

std::mutex& SettingsScopeWriteLock(std::string_view scope_id) {
  return SettingsScopeStripes()[SettingsScopeWriteLockIndex(scope_id)];
}

// Members are built in declaration order, so the rank is recorded before the thread may block and
// is let go after the mutex. Two ids can share a stripe and std::mutex is not recursive, so one
// thread must not nest holds.
SettingsScopeWriteHold::SettingsScopeWriteHold(std::string_view scope_id)
    : rank_(LockRank::kSettingsScopeWrite), lock_(SettingsScopeWriteLock(scope_id)) {}

}  // namespace kestrune::desktop
