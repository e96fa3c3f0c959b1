// The settings change audit file.
#include "desktop/settings/settings_audit.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings/settings_mutation_payload.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

// One stored change, all of it text, with the time in RFC 3339 form. The append fills it by
// position, so the order of the members must match the order there.
struct SettingsChangeJournalEntry {
  std::string scope_id, domain, field_id, operation, revision, at;
};

constexpr auto kSettingsChangeJournalFields =
    json::Fields(json::Field{"scopeId", &SettingsChangeJournalEntry::scope_id},
                 json::Field{"domain", &SettingsChangeJournalEntry::domain},
                 json::Field{"fieldId", &SettingsChangeJournalEntry::field_id, json::Omit::kEmpty},
                 json::Field{"operation", &SettingsChangeJournalEntry::operation},
                 json::Field{"revision", &SettingsChangeJournalEntry::revision},
                 json::Field{"at", &SettingsChangeJournalEntry::at});

KESTRUNE_JSON_RECORD(SettingsChangeJournalEntry, kSettingsChangeJournalFields, "settingsChangeJournalEntry")

Result<std::vector<SettingsChangeJournalEntry>> ReadSettingsAudit(const std::string& path) {
  // lstat looks at the name itself, so a link is seen as a link and refused below. A missing file
  // is an empty history, which lets the first append create it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<SettingsChangeJournalEntry>{};
    return Fail(Errorf("inspect settings audit: %w", fileutil::PathError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kSettingsAuditMaxBytes)
    return Fail(kErrSettingsAuditFileUnsafe);
  // Stricter than the check above: the file must also have bits exactly 0600, so one with 0644
  // passes lstat and is refused here.
  Result<std::string> text = ReadDesktopAppearancePrivateFile(path);
  if (!text) return Fail(Errorf("read settings audit: %w", text.error()));
  // Measured again on the bytes read, as the file may have grown or been replaced since lstat.
  if (text->size() > kSettingsAuditMaxBytes) return Fail(kErrSettingsAuditFileTooLarge);
  Result<Json> parsed = ParseJson(*text);
  if (!parsed || !parsed->is_array()) return Fail(kErrSettingsAuditCorrupt);
  std::vector<SettingsChangeJournalEntry> entries;
  for (const Json& item : *parsed) {
    SettingsChangeJournalEntry e;
    // The order matters: the entry is decoded only if it is an object, and validated only once
    // decoded. One bad entry refuses the whole file, so an append stops before writing and leaves
    // the file as it was.
    if (!item.is_object() || FromJson(item, &e) ||
        !ValidSettingsAuditEntry(e.scope_id, e.domain, e.field_id, e.operation, e.revision, e.at)) {
      return Fail(kErrSettingsAuditCorrupt);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

std::string SettingsAuditPath() {
  Result<config::UserRoots> roots = config::ResolveUserRoots();
  // An empty path tells the append that there is nowhere to store the audit.
  if (!roots || strings::IsBlank(roots->config_home)) return "";
  return filepath::Join(roots->config_home, "settings-changes.json");
}

bool ValidSettingsAuditEntry(std::string_view scope_id, std::string_view domain, std::string_view field_id,
                             std::string_view operation, std::string_view revision, std::string_view at) {
  return strings::HasPrefix(scope_id, "ss_") && !revision.empty() &&
         SettingsMutationFieldOwnedByDomain(domain, field_id) && (operation == "set" || operation == "restore") &&
         ParseRFC3339(at).has_value();
}

// Reads the whole history, adds one entry and replaces the file. The arguments must satisfy
// ValidSettingsAuditEntry, which is not called on them here: the next read checks every stored
// entry and would refuse the file.
Error AppendNonAuthoritativeSettingsAudit(std::string_view scope_id, std::string_view domain,
                                          std::string_view field_id, std::string_view operation,
                                          std::string_view revision, const Time& now) {
  const std::string path = SettingsAuditPath();
  if (path.empty()) return kErrSettingsAuditStorageUnavailable;
  std::vector<SettingsChangeJournalEntry> entries = TRY(ReadSettingsAudit(path));
  entries.push_back({std::string(scope_id), std::string(domain), std::string(field_id), std::string(operation),
                     std::string(revision), FormatRFC3339(now.UTC())});
  // Drops the oldest entries from the front; with three over the limit, the first three go. The
  // size test also keeps end() minus the limit inside the vector.
  if (entries.size() > kSettingsAuditMaxEntries)
    entries.erase(entries.begin(), entries.end() - kSettingsAuditMaxEntries);
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(Json(e));
  Result<std::string> bytes = Marshal(list);
  if (!bytes) return Errorf("encode settings audit: %w", bytes.error());
  // The replacement is atomic, so a failed write leaves the earlier history in place.
  if (Error err = WriteDesktopAppearancePrivateFile(path, *bytes)) return Errorf("write settings audit: %w", err);
  return {};
}

}  // namespace kestrune::desktop
