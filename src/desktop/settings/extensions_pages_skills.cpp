// The skills page's methods: each change goes to the store of the active tab's skill
// mode (the user configuration in the standard mode, the student profile otherwise)
// and the active tab is rebuilt on it.
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/filepath.h"
#include "base/strings.h"
#include "command/workspace_files.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "config/setters.h"
#include "control/session_api.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/settings/skills_settings.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

namespace {

struct ActiveSkillTab {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
  bool student = false;
};

// The fallback when no workspace is known. If the system cannot name the current directory the
// answer is ".", so callers always have a usable relative path and no exception is thrown.
std::string processDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

}  // namespace

// The package page is given options_, the member, because the parameter options has been moved
// from. Its callback uses this and skill_roots_cache_, so it may only run while this object and
// its cache are alive.
ExtensionsPages::ExtensionsPages(TabRegistry& registry, Options options)
    : registry_(registry),
      options_(std::move(options)),
      skill_roots_cache_(std::make_unique<SkillRootsCache>()),
      plugins_(std::make_unique<PluginPackagesPage>(registry_, options_,
                                                    [this] { InvalidateSkillRootsCache(); })) {}

// Defined here, where the headers of both owned classes are included, because unique_ptr can only
// delete a complete type.
ExtensionsPages::~ExtensionsPages() = default;

void ExtensionsPages::InvalidateSkillRootsCache() {
  skill_roots_cache_->Invalidate();
}
// Replaces the time source of the roots cache, so that its notion of now can be controlled from
// outside.
void ExtensionsPages::SetSkillRootsClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  skill_roots_cache_->SetClock(std::move(clock));
}

// The workspace is trimmed, replaced by the process directory when empty, and made canonical
// before the key is built, so differing spellings of one folder share an entry. The builder
// captures locals by reference and must therefore run before Get returns.
std::vector<SkillRootView> ExtensionsPages::CachedSkillRootsView(std::string_view workspace_root,
                                                                 const skill::RuntimeProfile& profile) {
  std::string ws(strings::TrimSpace(workspace_root));
  if (ws.empty()) ws = processDirectory();
  ws = config::CanonicalSkillPath(ws);
  return skill_roots_cache_->Get(SkillRootsCacheKey(ws, profile),
                                [&] { return SkillRootsViewForRuntimeProfile(ws, profile); });
}

// Without an active tab and its controller the answer is an empty view, not an error. The skills
// come from the controller, but whether each is enabled comes from the profile of the tab's mode.
Json ExtensionsPages::SkillsSettings() {
  SkillsSettingsView out;
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (!tab || !ctrl) return Json(out);
  std::string root;
  bool student = false;
  {
    // The tab's fields are copied under the read lock, with the rank declared before it is taken.
    // The scope ends before the profile and the roots are worked out, so that slower work does not
    // hold the registry lock.
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    root = tab->place.workspace_root;
    student = tab->settings.student_mode;
  }
  skill::RuntimeProfile profile = DesktopSkillRuntimeProfileForMode(root, student);
  std::set<std::string> disabled;
  // Both sides of the comparison go through SkillNameKey, so a name matches however it was spelled
  // in the profile. Names whose key is empty are dropped.
  for (const std::string& n : profile.disabled_names)
    if (std::string k = config::SkillNameKey(n); !k.empty()) disabled.insert(k);
  for (const skill::Skill& s : ctrl->ExtensionsGroup().AllSkills())
    out.skills.push_back(
        SkillView{s.name, s.description, s.scope, s.run_as, !disabled.contains(config::SkillNameKey(s.name))});
  out.skill_roots = CachedSkillRootsView(root, profile);
  return Json(out);
}

// The active tab's skill mode and root; a student-mode change needs an idle tab.
Result<bool> ExtensionsPages::ActiveTabStudentSkillMode(std::string* root) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  // With no tab the root stays as the caller left it, which is empty, and the change goes to the
  // standard configuration.
  if (!tab) return false;
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  *root = tab->place.workspace_root;
  return tab->settings.student_mode;
}

// Takes the outcome of the profile write, which has already happened when this is entered. A
// failed write stops here with the cache and the tab untouched. The cache is cleared before the
// rebuild so the rebuilt tab cannot meet old roots. If the rebuild fails its error is returned,
// but the written profile stays.
Error ExtensionsPages::FinishStudentSkillChange(const Error& updated) {
  if (!updated.ok()) return updated;
  InvalidateSkillRootsCache();
  return options_.rebuild();
}

Error ExtensionsPages::AddSkillPath(std::string_view path_in) {
  const std::string path = NormalizeSkillPath(path_in);
  std::string root;
  bool student = TRY(ActiveTabStudentSkillMode(&root));
  if (student) {
    // Asked before anything is written: a refusal after the write would leave a changed profile
    // that the running tab does not use.
    TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectStudentSkillProfile));
    TRY(ValidateSkillRootForProfile(path, root, "student"));
    return FinishStudentSkillChange(UpdateDesktopSkillProfile("student", [&](DesktopSkillProfileSettings& s) {
      // The path is appended first and the whole list is then reduced, so adding a root twice does
      // not need a check of its own.
      s.roots.push_back(path);
      s.roots = UniqueProfileStrings(s.roots, true);
      return Error();
    }));
  }
  // Only checked when a tab is active, since without one there is no root to check the path
  // against.
  if (registry_.ActiveTab()) TRY(ValidateSkillRootForProfile(path, root, "standard"));
  const std::string ws = options_.active_workspace_root();
  TRY(options_.apply_config_change([&](config::Config& cfg) {
    // A folder that is a skill root by convention needs no entry of its own, so it is restored.
    // This mirrors RemoveSkillPath, which excludes a path that has no entry to delete.
    if (IsConventionSkillRoot(path, ws)) return config::RestoreSkillPath(cfg, path);
    return config::AddSkillPath(cfg, path);
  }));
  InvalidateSkillRootsCache();
  return Error();
}

Error ExtensionsPages::RemoveSkillPath(std::string_view path_in) {
  const std::string path = NormalizeSkillPath(path_in);
  std::string root;
  bool student = TRY(ActiveTabStudentSkillMode(&root));
  if (student) {
    TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectStudentSkillProfile));
    // The profile's own managed folders cannot be removed. Overlap is tested instead of equality,
    // and the test comes before the write.
    auto [global, project] = ManagedSkillProfileRoots(DesktopSkillProfilesStateRoot(), root, "student");
    if (SkillProfilePathsOverlap(path, global) || SkillProfilePathsOverlap(path, project))
      return i18n::SayError(i18n::text::kStudentSkillRootsManaged);
    // Stored roots are compared in canonical form, so a root goes even if it was saved under
    // another spelling. If none matches, the call still succeeds and rebuilds the tab.
    const std::string key = CanonicalSkillProfilePath(path);
    return FinishStudentSkillChange(UpdateDesktopSkillProfile("student", [&](DesktopSkillProfileSettings& s) {
      std::erase_if(s.roots, [&](const std::string& r) { return CanonicalSkillProfilePath(r) == key; });
      return Error();
    }));
  }
  TRY(options_.apply_config_change([&](config::Config& cfg) -> Error {
    // False means the configuration held no such entry. The path must then come from somewhere
    // else, so it is recorded as excluded, or it would still be found.
    bool removed = TRY(config::RemoveSkillPath(cfg, path));
    if (removed) return Error();
    return config::ExcludeSkillPath(cfg, path);
  }));
  InvalidateSkillRootsCache();
  return Error();
}

Error ExtensionsPages::SetSkillEnabled(std::string_view name_in, bool enabled) {
  std::string root;
  bool student = TRY(ActiveTabStudentSkillMode(&root));
  if (student) {
    TRY(options_.ensure_rebuild_allowed(i18n::text::kBusySubjectStudentSkillProfile));
    std::string name(strings::TrimSpace(name_in));
    if (!config::IsValidSkillName(name)) return i18n::SayError(i18n::text::kInvalidSkillNameFmt, name);
    const std::string key = config::SkillNameKey(name);
    return FinishStudentSkillChange(UpdateDesktopSkillProfile("student", [&](DesktopSkillProfileSettings& s) {
      // Erasing first makes both directions repeatable. With A and B disabled, disabling A again
      // gives B, A and not a second A; enabling A leaves just B.
      std::erase_if(s.disabled_skills, [&](const std::string& n) { return config::SkillNameKey(n) == key; });
      if (!enabled) s.disabled_skills.push_back(name);
      s.disabled_skills = UniqueProfileStrings(s.disabled_skills, false);
      return Error();
    }));
  }
  // The standard branch hands the name on untrimmed and unchecked by this method; the setter's
  // error, if any, is returned before the cache is cleared.
  TRY(options_.apply_config_change(
      [&](config::Config& cfg) { return config::SetSkillEnabled(cfg, name_in, enabled); }));
  InvalidateSkillRootsCache();
  return Error();
}

// Changes no setting. The cache is cleared first so that the rebuild and the next read of the page
// see the folders as they are now.
Error ExtensionsPages::RefreshSkills() {
  InvalidateSkillRootsCache();
  return options_.rebuild();
}

namespace {

// A reload that left commands out, said in the interface's language: the links of an
// untrusted workspace's folders that lead out of it, with how to trust it, and the
// files that could not be read, each with its refusal said in the same language. ""
// for an error that names neither (a cancelled reload).
std::string CommandsLeftOutSaid(const Error& err) {
  std::vector<std::string> links, unread;
  for (const Error& e : err.Causes()) {
    // Each cause lands in one of two lists: a link out of the workspace, or a file not read. A
    // file error without an errno has no system message to translate, so it falls through to
    // SayAgain.
    if (const auto* left = e.As<command::LeavesWorkspace>())
      links.push_back(i18n::SayF(i18n::text::kCommandLinkLeadsToFmt, left->path, left->real));
    else if (const auto* file = e.As<filepath::FileError>(); file && file->errno_value != 0)
      unread.push_back(i18n::SayF(i18n::text::kCommandFileNotReadFmt, file->path, i18n::SaidErrno(file->errno_value)));
    else
      unread.push_back(i18n::SayAgain(e));
  }
  if (links.empty() && unread.empty()) return "";
  // One link and two unread files give two sentences joined by a space, the second naming both
  // files with the separator between them.
  const std::string between(i18n::Say(i18n::text::kCommandsListSeparator));
  std::vector<std::string> said;
  if (!links.empty())
    said.push_back(i18n::SayF(i18n::text::kCommandsLeftOutUntrustedFmt, strings::Join(links, between),
                              i18n::Say(i18n::text::kHowToTrustWorkspace)));
  if (!unread.empty()) said.push_back(i18n::SayF(i18n::text::kCommandsNotReadFmt, strings::Join(unread, between)));
  return strings::Join(said, " ");
}

// The reload's refusal as the page reads it: its words kept, so a notice of it says
// them again after a change of language; the loader's error its cause. Any other
// error stays as it is.
Error CommandsLeftOutWords(Error err) {
  std::string said = CommandsLeftOutSaid(err);
  if (said.empty()) return err;
  // The closure holds its own copy of err, because the next line moves err into the causes. It
  // builds the sentence afresh whenever it is asked.
  i18n::KeptWords words{[err] { return CommandsLeftOutSaid(err); }};
  return Error::WithDetail(std::move(said), std::move(words), {std::move(err)});
}

}  // namespace

// Without a window this does nothing and reports success. A running turn is refused with the busy
// reply kind, which lets the caller tell it from a failed reload.
Error ExtensionsPages::ReloadCommands() {
  if (!window()) return Error();
  auto [tab, ctrl] = registry_.TabAndCtrlByID("");
  if (!tab || !ctrl) return i18n::SayError(i18n::text::kNoActiveSession);
  if (ctrl->Running() || ctrl->RuntimeStatus().Running)
    return shell::WithReplyKind(i18n::SayError(i18n::text::kWaitForTurnThenRetry), shell::kBusyReply);
  if (Error err = ctrl->ExtensionsGroup().ReloadCommands(Context::Background()))
    return CommandsLeftOutWords(std::move(err));
  return {};
}

// An empty string means that no folder was chosen, either because there is no window or because
// the dialog was cancelled. Only a failure of the dialog itself is an error.
Result<std::string> ExtensionsPages::PickFolder(std::string_view title, std::string_view preferred) {
  shell::Window* win = window();
  if (!win) return std::string();
  shell::FolderDialogOptions options;
  options.title = std::string(title);
  options.default_directory = DialogDefaultDirectory(preferred);
  std::optional<std::string> chosen = TRY(win->FolderDialog(options));
  if (!chosen || chosen->empty()) return std::string();
  return *chosen;
}

Result<std::string> ExtensionsPages::PickSkillFolder() {
  std::string chosen = TRY(PickFolder(i18n::Say(i18n::text::kChooseSkillsFolderTitle), processDirectory()));
  // Tested before normalizing, so a cancelled choice stays empty and is not turned into a path.
  if (chosen.empty()) return chosen;
  return NormalizeSkillPath(chosen);
}

Result<std::string> ExtensionsPages::PickPluginFolder() {
  // The dialog starts in the active tab's workspace, or in "." when no tab is open.
  std::string preferred = registry_.ActiveTab() ? options_.active_workspace_root() : std::string(".");
  std::string chosen = TRY(PickFolder(i18n::Say(i18n::text::kChoosePluginFolderTitle), preferred));
  if (chosen.empty()) return chosen;
  return filepath::Clean(chosen);
}

}  // namespace kestrune::desktop
