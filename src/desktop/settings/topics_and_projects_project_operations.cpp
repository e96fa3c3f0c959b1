// The page's operations on projects: titles, colours, pins and the order of the
// sidebar. Each is one locked load-change-save of the projects file, written only
// when it changed; a success announces the project tree.
#include <set>
#include <string>

#include "base/strings.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/topics_and_projects.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// Changes projects in the stored projects file and then has the sidebar's tree announced. Titles
// and colours go to the free functions of the same names; the desktop:: qualifier is needed, since
// a bare name would find the member and call itself. Pins and order pass UpdateProjectsFile a
// callback that edits the loaded file and answers whether it changed. TRY leaves on an error, so a
// refused change is not announced.
Error TopicsAndProjects::RenameProject(std::string_view root, std::string_view title) {
  TRY(desktop::RenameProject(root, title));
  options_.project_tree_changed();
  return {};
}

Error TopicsAndProjects::SetProjectColor(std::string_view root, std::string_view color) {
  TRY(desktop::SetProjectColor(root, color));
  options_.project_tree_changed();
  return {};
}

Error TopicsAndProjects::SetProjectPinned(std::string_view root_in, bool pinned) {
  const std::string root = NormalizeProjectRoot(root_in);
  if (root.empty()) return i18n::SayError(i18n::text::kErrWorkspaceRootRequired);
  TRY(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    bool known = false;
    // Only a root that is already a project can be pinned or unpinned; an unknown one fails before
    // the pins are touched.
    for (const DesktopProject& p : f.projects) known = known || p.root == root;
    if (!known) return Fail(i18n::SayError(i18n::text::kErrProjectNotFoundFmt, root));
    std::vector<std::string> next =
        pinned ? PrependUniqueString(f.pinned_projects, root) : RemoveString(f.pinned_projects, root);
    // Unpinning a project that is not pinned ends here, with nothing to save.
    if (next == f.pinned_projects) return false;
    f.pinned_projects = std::move(next);
    return true;
  }));
  options_.project_tree_changed();
  return {};
}

Error TopicsAndProjects::ReorderProjects(const std::vector<std::string>& roots) {
  TRY(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    // The new order is built in locals, so a bad entry part way through leaves f as it was loaded.
    std::vector<DesktopProject> projects;
    std::vector<std::string> sidebar;
    std::set<std::string> named;
    bool global = false;
    for (const std::string& entry : roots) {
      std::string e(strings::TrimSpace(entry));
      if (e == kGlobalSidebarEntry) {
        if (global) return Fail(i18n::SayError(i18n::text::kErrDuplicateGlobalSection));
        global = true;
        sidebar.push_back(e);
        continue;
      }
      std::string root = NormalizeProjectRoot(e);
      auto it = std::find_if(f.projects.begin(), f.projects.end(),
                             [&](const DesktopProject& p) { return p.root == root; });
      if (it == f.projects.end()) return Fail(i18n::SayError(i18n::text::kErrProjectNotFoundFmt, root));
      if (!named.insert(root).second) return Fail(i18n::SayError(i18n::text::kErrDuplicateProjectFmt, root));
      projects.push_back(*it);
      sidebar.push_back(root);
    }
    // The entries are known and distinct by now, so equal counts mean that no project is missing:
    // with A, B and C stored, [B, A] gives 2 against 3 and fails.
    if (projects.size() != f.projects.size()) return Fail(i18n::SayError(i18n::text::kErrProjectOrderLengthMismatch));
    // Compared before the move below, which replaces the old order.
    bool changed = projects != f.projects;
    f.projects = std::move(projects);
    // The sidebar order is kept only when the global entry has a place in it, as in [B,
    // __global__, A]; otherwise the order of f.projects says it all and an earlier sidebar order
    // is cleared.
    if (global) {
      changed = changed || sidebar != f.sidebar_order;
      f.sidebar_order = std::move(sidebar);
    } else {
      changed = changed || !f.sidebar_order.empty();
      f.sidebar_order.clear();
    }
    return changed;
  }));
  options_.project_tree_changed();
  return {};
}

}  // namespace kestrune::desktop
