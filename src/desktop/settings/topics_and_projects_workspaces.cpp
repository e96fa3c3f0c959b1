// The page's workspaces: choosing a folder with the window's dialog, opening a folder
// in a new topic, and listing the projects with the older workspace list folded in.
// Where a folder dialog opens is decided here too.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

namespace fs = std::filesystem;

namespace {

// Turns a folder into a project with a fresh topic and lists the projects known so far. A folder
// chosen in the dialog goes through the same switch as one given by path: it is made absolute,
// checked, saved as a workspace, given a new topic and opened through the callback in options_.
// Listing first merges the older workspace list into the projects file, then marks the project of
// the current tab, or of the working directory when no tab gives a root.
constexpr auto kWorkspaceMetaFields =
    json::Fields(json::Field{"path", &WorkspaceMeta::path}, json::Field{"name", &WorkspaceMeta::name},
                 json::Field{"current", &WorkspaceMeta::current},
                 json::Field{"gone", &WorkspaceMeta::gone, json::Omit::kZero});

}  // namespace

KESTRUNE_WIRE_RECORD(WorkspaceMeta, kWorkspaceMetaFields, "WorkspaceMeta");

void to_json(Json& j, const WorkspaceMeta& v) { json::Encode(j, v, kWorkspaceMetaFields); }

namespace {

// HOME, else the user's entry of the password database (a session started without
// HOME still has a home folder); "" when neither knows one.
std::string HomeDirectory() {
  std::string home = config::UserHomeDir();
  if (!strings::TrimSpace(home).empty()) return home;
  // getpwuid_r stores the entry's strings in buf and pw only points into it, so the home folder
  // has to be copied into the returned string before buf goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so the return code alone is
  // not enough.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_dir)
    return "";
  return pw.pw_dir;
}

std::string WorkingDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "" : cwd.string();
}

}  // namespace

// Climbs from the path to the first ancestor that is a folder: "/home/u/gone/deep" gives "/home/u"
// when only that exists, and a file gives its parent folder. A blank path gives "" and not the
// working directory, which lets the caller move on to its next candidate.
std::string NearestExistingDirectory(std::string_view path_in) {
  std::string trimmed(strings::TrimSpace(path_in));
  if (trimmed.empty()) return "";
  std::error_code ec;
  fs::path path = fs::absolute(trimmed, ec);
  if (ec) path = trimmed;
  path = path.lexically_normal();
  for (;;) {
    std::error_code stat_ec;
    fs::file_status st = fs::status(path, stat_ec);
    if (!stat_ec && fs::is_directory(st)) return path.string();
    fs::path parent = path.parent_path();
    // The filesystem root is its own parent, and a path left relative runs out of parents, so
    // these two tests end the loop.
    if (parent == path || parent.empty()) return "";
    path = parent;
  }
}

// An absolute candidate normally climbs to at least "/", so the later ones matter mainly when an
// earlier one is blank.
std::string DialogDefaultDirectory(std::string_view preferred) {
  for (const std::string& candidate : {std::string(preferred), WorkingDirectory(), HomeDirectory()})
    if (std::string dir = NearestExistingDirectory(candidate); !dir.empty()) return dir;
  return "";
}

// An empty string is a success that means nothing was chosen: there was no window yet, or the
// dialog was cancelled.
Result<std::string> TopicsAndProjects::PickWorkspace() {
  shell::Window* win = options_.window();
  if (win == nullptr) return std::string();
  std::string preferred = WorkingDirectory();
  {
    // The root is copied out and the lock released before the dialog opens; otherwise the registry
    // would stay locked for as long as the user takes to choose.
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (auto tab = registry_.TabByIDLocked(""); tab && !strings::TrimSpace(tab->place.workspace_root).empty())
      preferred = tab->place.workspace_root;
  }
  shell::FolderDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kChooseWorkspaceTitle));
  options.default_directory = DialogDefaultDirectory(preferred);
  std::optional<std::string> chosen = TRY(win->FolderDialog(options));
  if (!chosen || chosen->empty()) return std::string();
  return SwitchWorkspace(*chosen);
}

// An empty path means the home folder. The folder is checked before anything is saved, so a
// missing path or a plain file leaves neither a workspace nor a topic behind.
Result<std::string> TopicsAndProjects::SwitchWorkspace(std::string_view path_in) {
  std::string path(path_in);
  if (path.empty()) {
    path = HomeDirectory();
    if (path.empty()) return Fail(i18n::SayError(i18n::text::kErrHomeDirectoryUnknown));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  const std::string root = ec ? path : abs.lexically_normal().string();
  // A successful status call clears ec, so an error left by absolute above does not count here.
  fs::file_status st = fs::status(root, ec);
  if (ec) return Fail(Errorf("stat %s: %w", root, fileutil::SystemErrnoError(ec.value())));
  if (!fs::is_directory(st)) return Fail(i18n::SayError(i18n::text::kErrNotADirectoryFmt, root));
  SaveWorkspace(root);
  // The blank title makes CreateTopic use the placeholder and the automatic source. The topic must
  // exist first, as opening needs its id.
  TopicMeta topic = TRY(CreateTopic("project", root, ""));
  Result<std::string> opened = options_.open_project_topic(root, topic.id);
  if (!opened) return Fail(opened.error());
  return *opened;
}

void TopicsAndProjects::MigrateLegacyWorkspacesIntoProjects() {
  std::vector<std::string> legacy = LoadWorkspaces();
  if (legacy.empty()) return;
  (void)UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    bool changed = false;
    for (const std::string& path : legacy) {
      std::string root = NormalizeProjectRoot(path);
      if (root.empty()) continue;
      bool known = false;
      for (const DesktopProject& p : f.projects) known = known || p.root == root;
      if (known) continue;
      DesktopProject project;
      project.root = root;
      f.projects.push_back(std::move(project));
      changed = true;
    }
    return changed;
  });
}

std::vector<WorkspaceMeta> TopicsAndProjects::ListWorkspaces() {
  // Must come before the projects are loaded below, or workspaces known only to the older list
  // would be missing from the result.
  MigrateLegacyWorkspacesIntoProjects();
  std::string current;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (auto tab = registry_.TabByIDLocked("")) current = NormalizeProjectRoot(tab->place.workspace_root);
  }
  // Both sides of the comparison below need the normalised form. When the current root matches no
  // project, no entry is marked current.
  if (current.empty()) current = NormalizeProjectRoot(WorkingDirectory());
  std::vector<WorkspaceMeta> out;
  for (const DesktopProject& p : LoadProjectsFile().projects)
    out.push_back(
        {p.root, ProjectDisplayName(p), !current.empty() && p.root == current, ProjectFolderGone(p.root)});
  return out;
}

}  // namespace kestrune::desktop
