// The sidebar's organisation of the user's work: which projects exist, their titles
// and colours, the topics of each (newest first), the pins and the sidebar order, kept
// in "desktop-projects.json" in the desktop state root. Every record that is saved or
// loaded is normalised first, and every change runs as one load-change-save under a
// lock held across processes, so two changes never interleave. Readers take no lock:
// the file is replaced whole, so they see the old record or the new one.
//
//   TRY(UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
//     f.global_title = "Inbox";
//     return true;  // changed: saved
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

inline constexpr std::string_view kProjectsFileName = "desktop-projects.json";
// The sidebar order's entry for the global project.
inline constexpr std::string_view kGlobalSidebarEntry = "__global__";
inline constexpr std::string_view kGlobalProjectDefaultTitle = "Global";

struct DesktopProject {
  std::string root = {};  // absolute; the project's identity
  std::string title = {};
  std::string color = {};  // a palette name or ""
  std::vector<std::string> topics = {};  // newest first
  std::vector<std::string> pinned_topics = {};
  bool operator==(const DesktopProject&) const = default;
};
void to_json(Json& j, const DesktopProject& v);
Error FromJson(const Json& j, DesktopProject* out);

struct DesktopProjectFile {
  std::string global_title;
  std::string global_color;
  std::vector<std::string> global_topics;
  std::vector<std::string> global_pinned_topics;
  std::vector<std::string> pinned_projects;
  std::vector<std::string> sidebar_order;
  std::vector<DesktopProject> projects;
  bool operator==(const DesktopProjectFile&) const = default;
};
void to_json(Json& j, const DesktopProjectFile& v);
Error FromJson(const Json& j, DesktopProjectFile* out);

// String lists. Each element trimmed, blanks and repeats dropped, first kept.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);
// s first, then the list, through UniqueStrings (a blank s adds nothing).
std::vector<std::string> PrependUniqueString(const std::vector<std::string>& list, std::string_view s);
std::vector<std::string> RemoveString(const std::vector<std::string>& list, std::string_view s);
bool ContainsDesktopString(const std::vector<std::string>& list, std::string_view s);

// The trimmed, lower-cased colour when it is a palette name, else "".
std::string NormalizeProjectColor(std::string_view color);
// The sidebar entries that name "__global__" (once) or a root of projects, in order.
std::vector<std::string> NormalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<DesktopProject>& projects);
// Roots made absolute and merged (the first of a root keeps its place), colours of the
// palette only, lists without blanks and repeats, pins and sidebar entries of existing
// projects only.
DesktopProjectFile NormalizeProjectsFile(DesktopProjectFile file);

// The file in the state root; "" when the state root cannot be resolved.
std::string ProjectsFilePath();
// The normalised record for display: a missing, unreadable or non-JSON file is the
// empty record, and members that do not decode are left out.
DesktopProjectFile LoadProjectsFile();
// The normalised record to change: a missing file is the empty record; a file that
// cannot be read or does not decode as a whole is an error, so that a change never
// starts from less than the file holds.
Result<DesktopProjectFile> LoadProjectsFileForUpdate();
// Normalises and replaces the file whole (0644, the state root made 0755); on failure
// the old file stays as it was.
Error SaveProjectsFile(const DesktopProjectFile& file);

// Changes the record under the lock of the file (an flock of "<file>.lock"): loads it for update,
// calls change, and saves only when change reports a change and no error. Returns the
// load's, the change's or the save's error.
using ProjectsFileChange = std::function<Result<bool>(DesktopProjectFile&)>;
Error UpdateProjectsFile(const ProjectsFileChange& change);

// Project operations; roots pass NormalizeProjectRoot first, and a project missing
// for a rename, colour or topic prepend with add is appended.
// "project root is required" for a blank root.
Error AddProject(std::string_view root, std::string_view title);
// A blank root names the global project.
Error RenameProject(std::string_view root, std::string_view title);
Error SetProjectColor(std::string_view root, std::string_view color);
Error RemoveProject(std::string_view root);
// The stored colour of the first project of root; the global colour for a blank root.
std::string ProjectColor(std::string_view root);
std::string GlobalProjectColor();
// The stored global title, else "Global".
std::string GlobalProjectTitle();
// The project's title, else the name of its folder.
std::string ProjectDisplayName(const DesktopProject& project);
// The last element of path; path itself when that is ".", "/" or empty.
std::string WorkspaceName(std::string_view path);
// The roots of the listed projects, in stored order.
std::vector<std::string> ProjectRootsFromFile(const DesktopProjectFile& file);

// Topic lists. A blank root is the global project. The ids go first in the list,
// without repeats; a missing project is appended with exactly these ids when
// add_project is set. A list that comes out unchanged writes nothing.
Error PrependTopicsInProjectsFile(std::string_view root, const std::vector<std::string>& ids,
                                  bool add_project);
Error PrependTopicInProjectsFile(std::string_view root, std::string_view id, bool add_project);
// Removes the id from every topic and pin list.
Error RemoveTopicFromProjectsFile(std::string_view id);

}  // namespace kestrune::desktop
