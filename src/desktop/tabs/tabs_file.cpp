#include "desktop/tabs/tabs_file.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "boot/economy.h"
#include "config/lock.h"
#include "config/roots.h"
#include "desktop/entry.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "fileutil/mkdir.h"
#include "fileutil/strict_write.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {
namespace {

using json::Field;
using json::Omit;

// The file is the user's to keep across versions and may be edited by hand: a key of
// the wrong type reads as empty instead of losing every other tab, and keys match
// exactly. So each member has a reader of its own, which never fails.
Error readText(const Json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(std::string(key));
  if (it != obj.end() && it->is_string()) *out = it->get<std::string>();
  return {};
}

Error readFlag(const Json& obj, std::string_view key, bool* out) {
  auto it = obj.find(std::string(key));
  if (it != obj.end() && it->is_boolean()) *out = it->get<bool>();
  return {};
}

Error readOptionalText(const Json& obj, std::string_view key, std::optional<std::string>* out) {
  auto it = obj.find(std::string(key));
  if (it != obj.end() && it->is_string()) *out = it->get<std::string>();
  return {};
}

constexpr auto kTabEntryFields = json::Fields(
    Field{"id", &DesktopTabEntry::id, Omit::kNever, nullptr, readText},
    Field{"scope", &DesktopTabEntry::scope, Omit::kNever, nullptr, readText},
    Field{"workspaceRoot", &DesktopTabEntry::workspace_root, Omit::kNever, nullptr, readText},
    Field{"topicId", &DesktopTabEntry::topic_id, Omit::kNever, nullptr, readText},
    Field{"sessionPath", &DesktopTabEntry::session_path, Omit::kEmpty, nullptr, readText},
    Field{"readOnly", &DesktopTabEntry::read_only, Omit::kZero, nullptr, readFlag},
    Field{"model", &DesktopTabEntry::model, Omit::kEmpty, nullptr, readText},
    Field{"effort", &DesktopTabEntry::effort, Omit::kAbsent, nullptr, readOptionalText},
    Field{"tokenMode", &DesktopTabEntry::token_mode, Omit::kEmpty, nullptr, readText},
    Field{"mode", &DesktopTabEntry::mode, Omit::kEmpty, nullptr, readText},
    Field{"goal", &DesktopTabEntry::goal, Omit::kEmpty, nullptr, readText},
    Field{"toolApprovalMode", &DesktopTabEntry::tool_approval_mode, Omit::kEmpty, nullptr, readText},
    Field{"studentMode", &DesktopTabEntry::student_mode, Omit::kZero, nullptr, readFlag},
    Field{"skillProfile", &DesktopTabEntry::skill_profile, Omit::kNever, nullptr, readText});

// An empty list is written as null, as the file has always held it.
Json writeEntries(const std::vector<DesktopTabEntry>& tabs) {
  Json out = Json::array();
  for (const DesktopTabEntry& e : tabs) out.push_back(json::Encoded(e, kTabEntryFields));
  return out;
}

}  // namespace

// A tab of the file, by the readers above, which never fail.
Error FromJson(const Json& j, DesktopTabEntry* out) {
  if (j.is_object()) (void)json::Decode(j, out, kTabEntryFields, "tab");
  return {};
}

namespace {

// An entry that is not an object reads as a tab of empty members, and a list that
// is not one as no tabs.
Error readEntries(const Json& doc, std::string_view key, std::vector<DesktopTabEntry>* out) {
  auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_array()) return {};
  for (const Json& j : *it) {
    DesktopTabEntry e;
    (void)FromJson(j, &e);
    out->push_back(std::move(e));
  }
  return {};
}

constexpr auto kTabsFileFields =
    json::Fields(Field{"tabs", &DesktopTabsFile::tabs, Omit::kNull, writeEntries, readEntries},
                 Field{"activeTab", &DesktopTabsFile::active_tab, Omit::kNever, nullptr, readText});

std::string desktopStateRoot() {
  auto paths = CurrentDesktopRuntimePaths();
  return paths ? paths->state_root : std::string();
}

}  // namespace

std::string EncodeTabsFile(const DesktopTabsFile& file) {
  // Only strings and booleans: the encoding cannot fail.
  return MarshalIndent(json::Encoded(file, kTabsFileFields), "", "  ").value_or("");
}

DesktopTabsFile DecodeTabsFile(std::string_view data) {
  DesktopTabsFile out;
  auto doc = ParseJson(data);
  if (!doc || !doc->is_object()) return out;
  (void)json::Decode(*doc, &out, kTabsFileFields, "tabs file");  // its readers never fail
  return out;
}

DesktopTabEntry TabEntryFromTab(const WorkspaceTab& tab) {
  DesktopTabEntry e;
  e.id = tab.id;
  e.scope = tab.place.scope;
  e.workspace_root = tab.place.workspace_root;
  e.topic_id = tab.place.topic_id;
  e.session_path = CurrentSessionPath(tab);
  e.read_only = tab.read_only;
  e.model = tab.settings.model;
  e.effort = tab.settings.effort;
  if (boot::NormalizeTokenMode(tab.settings.token_mode) == "economy") e.token_mode = "economy";
  if (std::string mode = CurrentTabMode(&tab); mode != "normal") e.mode = mode;
  e.goal = PersistedTabGoal(&tab);
  if (std::string a = NormalizeToolApprovalMode(CurrentTabToolApprovalMode(&tab)); a != "ask")
    e.tool_approval_mode = a;
  e.student_mode = tab.settings.student_mode;
  e.skill_profile = tab.settings.student_mode ? "student" : "standard";
  return e;
}

RestoredTabSettings RestoredSettings(const DesktopTabEntry& e) {
  RestoredTabSettings s;
  s.token_mode = boot::NormalizeTokenMode(e.token_mode);
  s.mode = NormalizeTabMode(e.mode);
  s.tool_approval_mode = NormalizeToolApprovalMode(e.tool_approval_mode);
  if (s.tool_approval_mode == "ask" && TabModeHasAutoApproveTools(s.mode)) s.tool_approval_mode = "yolo";
  s.goal = std::string(strings::TrimSpace(e.goal));
  s.student_mode = e.student_mode || NormalizeSkillProfile(e.skill_profile) == "student";
  s.skill_profile = s.student_mode ? "student" : "standard";
  return s;
}

std::optional<std::string> RestoredTabSessionPath(const DesktopTabEntry& entry,
                                                  const std::vector<std::string>& session_dirs) {
  std::string path(strings::TrimSpace(entry.session_path));
  if (path.empty()) return std::nullopt;
  for (const std::string& dir : session_dirs)
    if (auto pinned = PinnedTabSessionPath(dir, path)) return pinned;
  // A folder where the conversation's file was is kept on the tab, so that its build
  // says the conversation could not be read instead of starting anew without a word.
  for (const std::string& dir : session_dirs)
    if (auto folder = PinnedTabSessionFolder(dir, path)) return folder;
  return std::nullopt;
}

DesktopTabsFile LoadTabsFile(
    const std::string& state_root,
    const std::function<std::vector<std::string>(const DesktopTabEntry&)>& dirs_for) {
  auto data = pathaudit::ReadFile(filepath::Join(state_root, std::string(kTabsFileName)));
  if (!data) return {};
  DesktopTabsFile file = DecodeTabsFile(*data);
  for (DesktopTabEntry& e : file.tabs) e.session_path = RestoredTabSessionPath(e, dirs_for(e)).value_or("");
  return file;
}

bool SingleSurfaceLayoutStyle(std::string_view style) {
  std::string s = strings::ToLower(strings::TrimSpace(style));
  return s == "workbench" || s == "creation";
}

DesktopTabsFile SingleSurfaceTabsFile(DesktopTabsFile file) {
  if (file.tabs.size() < 2) return file;
  std::string active(strings::TrimSpace(file.active_tab));
  DesktopTabEntry keep = file.tabs.front();
  for (const auto& e : file.tabs)
    if (e.id == active) keep = e;
  file.active_tab = keep.id;
  // The global tab is the workspace the strip always offers: it stays, in its saved
  // place, until the user closes it, whichever conversation was on the surface.
  std::vector<DesktopTabEntry> kept;
  bool global_kept = false;
  for (const auto& e : file.tabs) {
    const bool global = strings::TrimSpace(e.scope) == "global" && !global_kept;
    if (e.id != keep.id && !global) continue;
    global_kept = global_kept || strings::TrimSpace(e.scope) == "global";
    kept.push_back(e);
  }
  file.tabs = std::move(kept);
  return file;
}

// ---- the App's writes ----

TabsFileStore::TabsFileStore(TabRegistry& registry, SessionsService& sessions, TabSnapshots& snapshots)
    : registry_(registry), sessions_(sessions), snapshots_(snapshots) {}

TabsCollection TabsFileStore::CollectTabsLocked(const std::string& override_id,
                                                const DesktopTabEntry* override_entry) {
  TabsCollection c;
  c.state_root = desktopStateRoot();
  auto [ids, changed] = registry_.OrderedTabIDsSnapshotLocked();
  if (changed) registry_.SetOrderLocked(ids);
  for (const std::string& id : ids) {
    if (override_entry && id == override_id) {
      c.entries.push_back(*override_entry);
      c.entries.back().id = id;
    } else {
      c.entries.push_back(TabEntryFromTab(*registry_.tabs().at(id)));
    }
  }
  c.active_tab = registry_.active_id();
  c.version = ++save_version_;
  return c;
}

TabsCollection TabsFileStore::CollectTabs(const std::string& override_id,
                                          const DesktopTabEntry* override_entry) {
  auto lock = registry_.LockForWriting();
  return CollectTabsLocked(override_id, override_entry);
}

Error TabsFileStore::SaveTabsWriteStrict(const TabsCollection& c) {
  std::lock_guard lock(save_mu_);
  if (c.version < last_written_version_) return {};
  if (c.state_root.empty()) return kErrStateDirUnavailable;
  if (Error err = fileutil::MkdirAllPath(c.state_root, 0755))
    return i18n::SayError(i18n::text::kErrSaveOpenTabsFmt, err);
  std::string data = EncodeTabsFile(DesktopTabsFile{c.entries, c.active_tab});
  std::string path = filepath::Join(c.state_root, std::string(kTabsFileName));
  // Another program on the same state folder (a second instance that did not hand
  // over, a test harness) replaces this file too: the lock beside it keeps each
  // replacement whole and in the order the programs took the lock.
  Error err = config::WithFileWriteLock(path, [&] {
    if (writer_) return writer_(path, data);
    fileutil::StrictResult written = fileutil::AtomicWriteFileStrictState(path, data, 0644);
    // The new file is in place and only the flush of its folder failed: the App
    // shows what the file holds, so the change stands.
    if (written.err && written.committed) {
      log::Warn("desktop: open tabs saved but their folder not flushed", {{"err", written.err}});
      return Error();
    }
    return written.err;
  });
  if (err) return i18n::SayError(i18n::text::kErrSaveOpenTabsFmt, err);
  last_written_version_ = c.version;
  return {};
}

Error TabsFileStore::SaveTabsLocked() {
  return SaveTabsWriteStrict(CollectTabsLocked("", nullptr));
}

Error TabsFileStore::SaveTabChangeLocked(const std::function<void()>& undo) {
  Error err = SaveTabsLocked();
  if (err && undo) undo();
  return err;
}

Error TabsFileStore::SaveTabsBeforeRemovalLocked(const std::set<std::string>& removed,
                                                 const std::string& active) {
  TabsCollection c = CollectTabsLocked("", nullptr);
  std::erase_if(c.entries, [&](const DesktopTabEntry& e) { return removed.contains(e.id); });
  c.active_tab = active;
  return SaveTabsWriteStrict(c);
}

void TabsFileStore::NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err) {
  if (!err) return;
  log::Warn("desktop: open tabs not saved, kept in memory until the next save", {{"err", err}});
  if (!tab) return;
  snapshots_.TabNotice(*tab, event::Level::kWarn,
                       i18n::SayF(i18n::text::kNoticeTabsKeptInMemoryFmt, TabsSaveCause(err)));
}

const Error& TabsSaveCause(const Error& err) {
  return err.Causes().empty() ? err : err.Causes().front();
}

DesktopTabsFile TabsFileStore::LoadSavedTabs() {
  const std::string root = desktopStateRoot();
  return LoadTabsFile(root, [&](const DesktopTabEntry& e) -> std::vector<std::string> {
    if (strings::TrimSpace(e.scope) == "project") return {sessions_.DesktopSessionDir(e.workspace_root)};
    // The global workspace directory; the binding owns its creation.
    std::string global_root = filepath::Join(root, "global-workspace");
    return {config::SessionDir(), sessions_.DesktopSessionDir(global_root)};
  });
}

uint64_t TabsFileStore::TabsLastWrittenVersion() {
  std::lock_guard lock(save_mu_);
  return last_written_version_;
}

void TabsFileStore::SetTabsFileWriter(TabsFileWriter writer) {
  std::lock_guard lock(save_mu_);
  writer_ = std::move(writer);
}

// ---- the tab host's steps of the tabs file, handed on ----

TabsCollection AppTabHost::CollectTabsLocked(const std::string& override_id,
                                             const DesktopTabEntry* override_entry) {
  return options_.tabs_file().CollectTabsLocked(override_id, override_entry);
}

Error AppTabHost::SaveTabsLocked() {
  return options_.tabs_file().SaveTabsLocked();
}

Error AppTabHost::SaveTabChangeLocked(const std::function<void()>& undo) {
  return options_.tabs_file().SaveTabChangeLocked(undo);
}

void AppTabHost::NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err) {
  options_.tabs_file().NoteTabsKeptInMemory(tab, err);
}

}  // namespace kestrune::desktop
