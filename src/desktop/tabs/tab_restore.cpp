// New tab records and their defaults, and the restore of the saved tabs at start.
#include "desktop/tabs/tab_restore.h"

#include "agent/store/branch_meta.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/roots.h"
#include "config/save.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"
#include "i18n/language.h"

namespace kestrune::desktop {

namespace {

// The interface's language at start: the desktop language of the user's settings
// file, else the system's, also where the file does not load. It is the user's file
// alone, as the settings window and the page read the language later: a workspace's
// file that named one would decide the language only until the page's first read,
// and a person whose program restarted on another workspace would read another.
// The general "language" beside it is the one sessions answer in: the page follows
// the desktop language and the system's alone, and so does the back end, or a person
// who removed the desktop language would read the page in one language and the back
// end's texts in another.
void TakeStartLanguage() { (void)i18n::DetectLanguage(UserDesktopLanguage()); }

// The one-time price reset of an upgraded settings file, then the message language.
void TakeStartSettings() {
  if (std::string path = config::UserConfigPath(); !path.empty())
    (void)config::ResetOfficialProviderPricingOnUpgrade(path);
  TakeStartLanguage();
}

// The per-tab settings a saved entry carries; the session's own profile wins.
void ApplySavedEntry(WorkspaceTab& tab, const DesktopTabEntry& e) {
  RestoredTabSettings s = RestoredSettings(e);
  tab.settings.model = e.model;
  tab.settings.effort = e.effort;
  tab.settings.token_mode = s.token_mode;
  tab.settings.mode = s.mode;
  tab.settings.goal = s.goal;
  tab.settings.tool_approval_mode = s.tool_approval_mode;
  tab.settings.student_mode = s.student_mode;
  tab.settings.skill_profile = s.skill_profile;
  tab.session_path = std::string(strings::TrimSpace(e.session_path));
  tab.read_only = e.read_only;
  if (tab.session_path.empty()) return;
  auto meta = agent::LoadBranchMeta(tab.session_path);
  if (!meta || !meta->found) return;
  TabSessionProfile p = NormalizedTabSessionProfile(meta->meta.student_mode, meta->meta.skill_profile);
  tab.settings.student_mode = p.student;
  tab.settings.skill_profile = p.profile;
}

}  // namespace

TabRestore::TabRestore(TabRegistry& registry, TabsFileStore& tabs, SessionsService& sessions,
                       TabEventRoute& route, Options options)
    : registry_(registry), tabs_(tabs), sessions_(sessions), route_(route), options_(std::move(options)) {}

std::shared_ptr<WorkspaceTab> TabRestore::CreateTabEntry(std::string_view scope, std::string_view root,
                                                         std::string_view topic_id) {
  return CreateTabEntryWithID(scope, root, topic_id, NewTabID());
}

std::shared_ptr<WorkspaceTab> TabRestore::CreateTabEntryWithID(std::string_view scope, std::string_view root,
                                                               std::string_view topic_id,
                                                               std::string_view tab_id) {
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = std::string(tab_id);
  tab->place.scope = std::string(scope);
  tab->place.workspace_root = std::string(root);
  tab->place.topic_id = std::string(topic_id);
  tab->place.topic_title = sessions_.TopicTitleForTab(scope, root, topic_id);
  auto [model, approval] = DesktopNewSessionDefaults();
  tab->settings.model = model;
  tab->settings.tool_approval_mode = approval;
  tab->settings.token_mode = "full";
  tab->settings.mode = approval == "yolo" ? "yolo" : "normal";
  return tab;
}

std::pair<std::string, std::string> TabRestore::DesktopNewSessionDefaults() {
  // The user file alone: a new tab's record is made under the App lock, where the
  // merge with the active workspace's project file may not look the active tab up.
  const std::string path = config::UserConfigPath();
  const config::Config cfg = path.empty() ? config::Default() : config::LoadForEditWithoutCredentials(path);
  return {std::string(strings::TrimSpace(cfg.default_model)), config::DesktopDefaultToolApprovalMode(&cfg)};
}

void TabRestore::RestoreOrBuildTabs() {
  // A window whose appearance still needs recovery gets no tabs, only its language;
  // the message the start-up gate left stays for the page.
  if (!options_.appearance_startup_err().empty()) return TakeStartLanguage();
  DesktopTabsFile saved = tabs_.LoadSavedTabs();
  TakeStartSettings();
  if (options_.single_surface_layout()) saved = SingleSurfaceTabsFile(saved);
  if (saved.tabs.empty()) return OpenGlobalStartTab();

  std::vector<std::shared_ptr<WorkspaceTab>> restored;
  for (const DesktopTabEntry& e : saved.tabs) {
    std::string id;
    {
      auto lock = registry_.LockForWriting();
      id = RestoredTabIDLocked(e.id);
    }
    auto tab = e.scope == "project"
                   ? CreateTabEntryWithID("project", e.workspace_root, e.topic_id, id)
                   : CreateTabEntryWithID("global", GlobalTabWorkspaceRoot(), e.topic_id, id);
    ApplySavedEntry(*tab, e);
    tab->sink = TabEventSink::ForTab(tab.get(), &route_, options_.window());
    options_.add_tab(tab);
    restored.push_back(std::move(tab));
  }
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    std::string active(strings::TrimSpace(saved.active_tab));
    if (registry_.tabs().contains(active)) {
      registry_.SetActiveIDLocked(active);
    } else {
      registry_.SetOrderLocked(registry_.OrderedTabIDsSnapshotLocked().first);
      registry_.SetActiveIDLocked(registry_.order().front());
    }
    unsaved = tabs_.SaveTabsLocked();
  }
  // The tabs came from the file; only its rewrite in the restored order failed.
  tabs_.NoteTabsKeptInMemory(nullptr, unsaved);
  for (const auto& tab : restored) options_.start_controller_build(tab);
}

void TabRestore::OpenGlobalStartTab() {
  auto tab = CreateTabEntry("global", GlobalTabWorkspaceRoot(), "");
  tab->sink = TabEventSink::ForTab(tab.get(), &route_, options_.window());
  tab->place.topic_title = "Global";
  options_.add_tab(tab);
  {
    auto lock = registry_.LockForWriting();
    registry_.SetActiveIDLocked(tab->id);
  }
  options_.start_controller_build(tab);
}

}  // namespace kestrune::desktop
