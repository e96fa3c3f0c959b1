// Settings snapshot documents and their store: identifiers, the reason table, the
// reading and validation of documents, the folders and their checks, and the
// creation of a document within retention.
#include "desktop/settings/settings_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings/settings_location.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "desktop/settings/settings_snapshot_ids.h"
#include "fileutil/temp_file.h"

namespace kestrune::desktop {

namespace {

// A reason and whether it is automatic; domain_rule: "" any domain or none, a domain
// id exactly that one, "-" none at all.
struct SettingsSnapshotReasonRule {
  std::string_view reason;
  bool automatic;
  std::string_view domain_rule;
};
// Each reason appears once, and ValidateSettingsSnapshotRequest stops at the first match. A new
// reason also needs a branch in ValidateSettingsSnapshotRecoveryCoverage, or it is covered only
// with an empty domain and field.
constexpr SettingsSnapshotReasonRule kSettingsSnapshotReasons[] = {
    {"manual", false, ""},
    {"automatic", true, ""},
    {"before-permissions-change", true, "permissions"},
    {"before-sandbox-change", true, "sandbox"},
    {"before-network-change", true, "network"},
    {"before-provider-delete", true, ""},
    {"before-profile-root-change", true, ""},
    {"before-bulk-restore", true, "-"},
};

// The pseudo names whose folders the private-file routines secure; no file of
// either name is ever made.
constexpr std::string_view kSnapshotBaseCheck = ".storage-check";
constexpr std::string_view kSnapshotScopeCheck = ".scope-check";

bool KnownSettingsDomain(std::string_view domain) { return SettingsDomainPages().contains(std::string(domain)); }

// What an entry of a scope folder is: a temporary file of a killed durable write,
// which belongs to no live writer while the caller holds the configuration lock.
bool SettingsSnapshotLeftoverTemp(std::string_view name) {
  // Both tests must hold before a file is treated as removable. A name that merely starts with
  // ".atomic-" stays in the listing, where it makes the store corrupt because it is no document
  // name.
  return strings::HasPrefix(name, ".atomic-") && fileutil::detail::IsTempSlotName(name);
}

// Listing a folder also deletes leftover temporary files, so even a plain read needs the
// configuration lock held by the caller.
Result<std::vector<std::string>> SettingsSnapshotEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(kErrSettingsSnapshotStorageUnavailable);
  std::vector<std::string> names;
  std::vector<std::string> leftovers;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (SettingsSnapshotLeftoverTemp(name)) {
      leftovers.emplace_back(name);
      continue;
    }
    names.emplace_back(name);
  }
  // Removal waits until the loop is over, so the folder does not change while it is being read,
  // and comes before closedir because it uses the descriptor of d. A failed removal is ignored;
  // the next listing tries again.
  for (const std::string& name : leftovers) (void)fileutil::detail::RemoveStaleTemp(::dirfd(d), name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Newest first. The identifier breaks a tie in time, so the order does not depend on how the
// folder was listed.
bool NewerSnapshot(const SettingsSnapshotDocument& a, const SettingsSnapshotDocument& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

int64_t SystemNowMillis() { return SystemClock().Now().UnixMilli(); }

}  // namespace

// Exactly 64 lowercase hexadecimal digits; uppercase is refused, so one revision has one spelling.
bool ValidSettingsRevision(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sixteen random bytes give 32 hexadecimal digits, so an identifier is 37 characters long with its
// prefix.
Result<std::string> NewSettingsSnapshotID() { return "snap_" + HexEncode(RandomBytes(16)); }

// The automatic flag must agree with the table, so "manual" with automatic set is refused. An
// unknown reason matches no row and falls through to the error at the end.
Error ValidateSettingsSnapshotRequest(std::string_view reason, std::string_view domain, bool automatic) {
  for (const auto& rule : kSettingsSnapshotReasons) {
    if (rule.reason != reason) continue;
    if (rule.automatic != automatic) return kErrSettingsSnapshotCorrupt;
    if (!domain.empty() && !KnownSettingsDomain(domain)) return kErrSettingsSnapshotCorrupt;
    if (rule.domain_rule == "-" && !domain.empty()) return kErrSettingsSnapshotCorrupt;
    // A rule that names a domain also refuses an empty one: "before-network-change" needs
    // "network" and nothing else.
    if (!rule.domain_rule.empty() && rule.domain_rule != "-" && domain != rule.domain_rule)
      return kErrSettingsSnapshotCorrupt;
    return {};
  }
  return kErrSettingsSnapshotCorrupt;
}

Error ValidateSettingsSnapshotDocument(std::string_view scope_id, std::string_view snapshot_id,
                                       const SettingsSnapshotDocument& doc) {
  // The document must carry the identifier and scope it was looked up by, so a file copied under
  // another name or into another scope folder does not load.
  if (doc.version != 1 || doc.id != snapshot_id || doc.scope_id != scope_id) return kErrSettingsSnapshotCorrupt;
  if (!ValidSettingsSnapshotID(doc.id) || doc.id != strings::TrimSpace(doc.id) || !ValidSettingsScopeID(doc.scope_id))
    return kErrSettingsSnapshotCorrupt;
  if (doc.created_at <= 0 || !ValidSettingsRevision(doc.source_revision)) return kErrSettingsSnapshotCorrupt;
  if (ValidateSettingsSnapshotRequest(doc.reason, doc.domain, doc.automatic)) return kErrSettingsSnapshotCorrupt;
  // A trigger field belongs only to an automatic snapshot and must be a field of the document's
  // own domain.
  if (!doc.trigger_field.empty() &&
      (!doc.automatic || !SettingsMutationFieldOwnedByDomain(doc.domain, doc.trigger_field))) {
    return kErrSettingsSnapshotCorrupt;
  }
  if (ValidateSettingsSnapshotPayload(doc.settings)) return kErrSettingsSnapshotCorrupt;
  if (!doc.trigger_field.empty()) {
    // The coverage check needs a configuration and gets the default one, so the result does not
    // depend on what the user has configured now.
    config::Config fresh = config::Default();
    if (ValidateSettingsSnapshotRecoveryCoverage(&fresh, doc.reason, doc.domain, doc.trigger_field))
      return kErrSettingsSnapshotCorrupt;
  }
  return {};
}

// The members are filled by position, so a change in their order in the view must be repeated
// here. The field count is worked out from the settings and is not stored in the document.
SettingsSnapshotView SettingsSnapshotViewOf(const SettingsSnapshotDocument& doc) {
  return SettingsSnapshotView{doc.id,        doc.scope_id,        doc.created_at,
                              doc.reason,    doc.domain,          doc.trigger_field,
                              doc.automatic, doc.source_revision, SettingsSnapshotRecoverableFieldCount(doc.settings),
                              {}};
}

SettingsSnapshotCapacityView SettingsSnapshotCapacity(const std::vector<SettingsSnapshotDocument>& docs) {
  SettingsSnapshotCapacityView c;
  c.known = true;
  c.used = static_cast<int64_t>(docs.size());
  for (const auto& d : docs) (d.automatic ? c.automatic : c.manual) += 1;
  // A full store is still ready while it holds an automatic snapshot, because creation can evict
  // that one. If all are manual, neither kind can be added.
  c.automatic_ready = c.used < kSettingsSnapshotLimit || c.automatic > 0;
  // A manual snapshot must pass its own limit and also find a place in the store as a whole.
  c.manual_ready = c.manual < kSettingsSnapshotManualLimit && c.automatic_ready;
  return c;
}

// An empty result means that there is no place to store snapshots; the path functions below pass
// it on, and their callers turn it into an error.
std::string SettingsSnapshotBaseDir() {
  Result<config::UserRoots> roots = config::ResolveUserRoots();
  if (!roots) return "";
  std::string_view home = strings::TrimSpace(roots->state_home);
  if (home.empty()) return "";
  return filepath::Join(filepath::Clean(home), "settings-snapshots");
}

// The identifier is checked before it becomes a folder name, so nothing but a valid one is joined
// to the base.
std::string SettingsSnapshotScopeDir(std::string_view scope_id) {
  if (!ValidSettingsScopeID(scope_id)) return "";
  const std::string base = SettingsSnapshotBaseDir();
  return base.empty() ? "" : filepath::Join(base, scope_id);
}

std::string SettingsSnapshotPath(std::string_view scope_id, std::string_view snapshot_id) {
  if (!ValidSettingsSnapshotID(snapshot_id)) return "";
  const std::string dir = SettingsSnapshotScopeDir(scope_id);
  return dir.empty() ? "" : filepath::Join(dir, std::string(snapshot_id) + ".json");
}

Error EnsureSettingsSnapshotScopeDirectory(std::string_view scope_id) {
  const std::string base = SettingsSnapshotBaseDir();
  const std::string dir = SettingsSnapshotScopeDir(scope_id);
  if (base.empty() || dir.empty()) return kErrSettingsSnapshotStorageUnavailable;
  // The routine takes the path of a file and secures the folder around it, hence the pseudo names.
  // The base comes first because the scope folder lies inside it.
  if (SecureDesktopAppearanceJournalDir(filepath::Join(base, kSnapshotBaseCheck)) ||
      SecureDesktopAppearanceJournalDir(filepath::Join(dir, kSnapshotScopeCheck))) {
    return kErrSettingsSnapshotStorageUnavailable;
  }
  return {};
}

// There are three outcomes: true for folders that pass, false when one does not exist yet, and an
// error for the rest. Nothing is created, so a reader can treat false as an empty store.
Result<bool> ValidateSettingsSnapshotScopeDirectory(std::string_view scope_id) {
  const std::string base = SettingsSnapshotBaseDir();
  const std::string dir = SettingsSnapshotScopeDir(scope_id);
  if (base.empty() || dir.empty()) return Fail(kErrSettingsSnapshotStorageUnavailable);
  for (const auto& [folder, check] : {std::pair{base, kSnapshotBaseCheck}, std::pair{dir, kSnapshotScopeCheck}}) {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link.
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return Fail(kErrSettingsSnapshotStorageUnavailable);
    }
    if (ValidateDesktopAppearanceStorageDirectory(filepath::Join(folder, check)))
      return Fail(kErrSettingsSnapshotStorageUnavailable);
  }
  return true;
}

Result<SettingsSnapshotDocument> ReadSettingsSnapshotDocument(std::string_view scope_id,
                                                              std::string_view snapshot_id) {
  const std::string path = SettingsSnapshotPath(scope_id, snapshot_id);
  if (path.empty()) return Fail(kErrInvalidSettingsSnapshotID);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file or folder is reported as not found; other failures count as corrupt, since
    // something is there that cannot be examined.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrSettingsSnapshotNotFound);
    return Fail(kErrSettingsSnapshotCorrupt);
  }
  // A link or folder is not a regular file and stops here. The smallest JSON object, "{}", has 2
  // bytes, and testing for that first also keeps a negative size out of the unsigned cast.
  if (!S_ISREG(st.st_mode) || st.st_size < 2 || static_cast<size_t>(st.st_size) > kSettingsSnapshotMaxBytes)
    return Fail(kErrSettingsSnapshotCorrupt);
  Result<std::string> text = ReadDesktopAppearancePrivateFile(path);
  // The size is tested again on the text itself, because the file may have changed since lstat.
  if (!text || text->size() > kSettingsSnapshotMaxBytes) return Fail(kErrSettingsSnapshotCorrupt);
  SettingsSnapshotDocument doc = TRY(DecodeSettingsSnapshotDocument(*text));
  TRY(ValidateSettingsSnapshotDocument(scope_id, snapshot_id, doc));
  return doc;
}

// With create the folders are made ready first; without it a missing folder gives an empty store.
// Reading is all or nothing: one stray entry or bad document fails the call, so the limits are
// never worked out from a partial list.
Result<SettingsSnapshotStore> ReadSettingsSnapshotDocuments(std::string_view scope_id, bool create) {
  if (create) {
    if (EnsureSettingsSnapshotScopeDirectory(scope_id)) return Fail(kErrSettingsSnapshotStorageUnavailable);
  } else if (!TRY(ValidateSettingsSnapshotScopeDirectory(scope_id))) {
    return SettingsSnapshotStore{};
  }
  const std::string dir = SettingsSnapshotScopeDir(scope_id);
  SettingsSnapshotStore store;
  for (const std::string& name : TRY(SettingsSnapshotEntries(dir))) {
    struct stat st {};
    const std::string path = filepath::Join(dir, name);
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(kErrSettingsSnapshotCorrupt);
    auto stem = strings::CutSuffix(name, ".json");
    if (!stem.found || !ValidSettingsSnapshotID(stem.rest) || stem.rest != strings::TrimSpace(stem.rest))
      return Fail(kErrSettingsSnapshotCorrupt);
    store.documents.push_back(TRY(ReadSettingsSnapshotDocument(scope_id, stem.rest)));
  }
  std::sort(store.documents.begin(), store.documents.end(), NewerSnapshot);
  // The views are built after sorting, so both lists have the same order and an index fits either.
  for (const auto& doc : store.documents) store.views.push_back(SettingsSnapshotViewOf(doc));
  return store;
}

// The order of steps protects what is stored: all checks and the choice of a victim come before
// the write, and the victim goes only after the new document is in place.
Result<SettingsSnapshotCreated> CreateSettingsSnapshotDocument(const AuthorizedSettingsScope& scope,
                                                               const SettingsSnapshotCreateRequest& req,
                                                               const SettingsSnapshotHooks& hooks) {
  if (scope.kind != "global" || !ValidSettingsRevision(req.source_revision))
    return Fail(kErrSettingsSnapshotStorageUnavailable);
  TRY(ValidateSettingsSnapshotRequest(req.reason, req.domain, req.automatic));
  const std::string scope_id = SettingsSnapshotGlobalScopeID();
  if (EnsureSettingsSnapshotScopeDirectory(scope_id)) return Fail(kErrSettingsSnapshotStorageUnavailable);
  SettingsSnapshotStore store = TRY(ReadSettingsSnapshotDocuments(scope_id, true));

  SettingsSnapshotDocument doc;
  doc.created_at = hooks.now_millis ? hooks.now_millis() : SystemNowMillis();
  // The time is pushed past every stored one, so the new document sorts first even if the clock
  // went back. With a clock at 1000 and a newest document at 1500, it gets 1501.
  for (const auto& d : store.documents) doc.created_at = std::max(doc.created_at, d.created_at + 1);
  Result<std::string> id = hooks.new_id ? hooks.new_id() : NewSettingsSnapshotID();
  if (!id || !ValidSettingsSnapshotID(*id)) return Fail(kErrSettingsSnapshotStorageUnavailable);
  doc.version = 1;
  doc.id = std::move(*id);
  doc.scope_id = scope_id;
  doc.reason = req.reason;
  doc.domain = req.domain;
  doc.trigger_field = req.trigger_field;
  doc.automatic = req.automatic;
  doc.source_revision = req.source_revision;
  doc.settings = req.payload;
  // This is the check the reader runs, made before writing, because one document that fails it
  // would make the whole store unreadable.
  if (ValidateSettingsSnapshotDocument(scope_id, doc.id, doc)) return Fail(kErrSettingsSnapshotCorrupt);
  Result<std::string> bytes = Marshal(Json(doc));
  // The size limit is the reader's as well, so a document too large to be read back is not
  // written.
  if (!bytes || bytes->size() > kSettingsSnapshotMaxBytes) return Fail(kErrSettingsSnapshotCorrupt);

  const SettingsSnapshotCapacityView capacity = SettingsSnapshotCapacity(store.documents);
  if (!req.automatic && capacity.manual >= kSettingsSnapshotManualLimit)
    return Fail(kErrManualSettingsSnapshotRetentionFull);
  std::string victim;
  if (capacity.used >= kSettingsSnapshotLimit) {
    const SettingsSnapshotDocument* oldest = nullptr;
    for (const auto& d : store.documents) {
      if (!d.automatic) continue;
      // The oldest automatic document is chosen, and the smaller identifier on equal times, which
      // is the one NewerSnapshot sorts last. Manual documents are never evicted.
      if (!oldest || d.created_at < oldest->created_at || (d.created_at == oldest->created_at && d.id < oldest->id))
        oldest = &d;
    }
    // Without an automatic document to evict the store stays as it is, and the error depends on
    // the kind of snapshot asked for.
    if (!oldest) return Fail(req.automatic ? kErrSettingsSnapshotRetentionFull : kErrManualSettingsSnapshotRetentionFull);
    victim = SettingsSnapshotPath(scope_id, oldest->id);
  }

  const std::string path = SettingsSnapshotPath(scope_id, doc.id);
  Error written = hooks.write ? hooks.write(path, *bytes) : WriteDesktopAppearancePrivateFile(path, *bytes);
  if (written) {
    (void)RemoveDesktopAppearanceFile(path);
    return Fail(kErrSettingsSnapshotStorageUnavailable);
  }
  SettingsSnapshotCreated out{SettingsSnapshotViewOf(doc), path, ""};
  if (!victim.empty()) {
    // With deferral the caller gets the path and takes over the removal. Until then the store
    // holds one document more than creation would otherwise leave.
    if (req.defer_eviction) {
      out.victim_path = victim;
    } else if (RemoveDesktopAppearanceFile(victim)) {
      (void)RemoveDesktopAppearanceFile(path);
      // If the victim cannot be removed, the new document is taken away again, so a failed call
      // does not leave the store over its limit.
      return Fail(kErrSettingsSnapshotStorageUnavailable);
    }
  }
  return out;
}

}  // namespace kestrune::desktop
