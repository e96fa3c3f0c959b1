/*
 * Keeps the sidebar's projects and topics in one JSON file. Two load paths feed the same record
 * type: a lenient one for readers, which turns failures into an empty or partial record, and a
 * strict one for changes, which passes them on. Both end in NormalizeProjectsFile, as does the
 * save, so later code can compare roots and lists by plain equality. Operations that change the
 * record prepare their arguments, then hand UpdateProjectsFile a lambda whose result says whether
 * to write. Nothing is cached in memory, so each getter reads the file again.
 */
#include "desktop/sessions/projects_file.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/filepath.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/tab_binding.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

// The same table serves encoding, the strict decode and the lenient read. Its keys are the format
// on disk: renaming one here would leave the values already stored under the old key unread.
constexpr auto kDesktopProjectFields =
    json::Fields(json::Field{"root", &DesktopProject::root},
                 json::Field{"title", &DesktopProject::title, json::Omit::kEmpty},
                 json::Field{"color", &DesktopProject::color, json::Omit::kEmpty},
                 json::Field{"topics", &DesktopProject::topics},
                 json::Field{"pinnedTopics", &DesktopProject::pinned_topics, json::Omit::kEmpty});

constexpr auto kDesktopProjectFileFields =
    json::Fields(json::Field{"globalTitle", &DesktopProjectFile::global_title, json::Omit::kEmpty},
                 json::Field{"globalColor", &DesktopProjectFile::global_color, json::Omit::kEmpty},
                 json::Field{"globalTopics", &DesktopProjectFile::global_topics, json::Omit::kEmpty},
                 json::Field{"globalPinnedTopics", &DesktopProjectFile::global_pinned_topics, json::Omit::kEmpty},
                 json::Field{"pinnedProjects", &DesktopProjectFile::pinned_projects, json::Omit::kEmpty},
                 json::Field{"sidebarOrder", &DesktopProjectFile::sidebar_order, json::Omit::kEmpty},
                 json::Field{"projects", &DesktopProjectFile::projects, json::Omit::kNull});

// Entries must be lower case, since NormalizeProjectColor lowers its input before comparing.
// Taking a name out blanks that colour in stored records the next time they are loaded.
constexpr std::array<std::string_view, 8> kProjectPalette = {"red",   "blue",  "pink",   "teal",
                                                             "amber", "green", "orange", "purple"};

// Every read-modify-write of the projects file, in every process (a start racing a
// dying one, the floating window's process, a bot runtime): an flock of a lock file
// beside it, each change with its own descriptor, so threads queue as processes do.
Result<fileutil::File> LockProjectsFile(const std::string& path) {
  // The lock file lives in the state directory, which may not exist before the first save, so the
  // directory is made first.
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0700));
  // The lock is on a separate file because a save replaces the projects file whole: a lock on the
  // old file would not hold back a process that opens the new one.
  return fileutil::LockFile(path + ".lock");
}

// Reads what decodes of a record and leaves out what does not, member by member, as
// the readers for display want it.
template <class R, class... F>
void ProjectsFileDecodeLeniently(const Json& j, R* out, const std::tuple<F...>& table) {
  // The fold reads each field in turn and discards the result, so one member that fails does not
  // stop those after it.
  std::apply([&](const auto&... field) { ((void)json::Read(j, field.key, &(out->*field.member)), ...); }, table);
}

DesktopProjectFile ProjectsFileDecodeForDisplay(const Json& j) {
  DesktopProjectFile f;
  if (!j.is_object()) return f;
  // The projects are left out of this table and read one by one below, so an entry that is no
  // object costs only itself and not the whole list.
  auto scalar_fields = json::Fields(
      json::Field{"globalTitle", &DesktopProjectFile::global_title},
      json::Field{"globalColor", &DesktopProjectFile::global_color},
      json::Field{"globalTopics", &DesktopProjectFile::global_topics},
      json::Field{"globalPinnedTopics", &DesktopProjectFile::global_pinned_topics},
      json::Field{"pinnedProjects", &DesktopProjectFile::pinned_projects},
      json::Field{"sidebarOrder", &DesktopProjectFile::sidebar_order});
  ProjectsFileDecodeLeniently(j, &f, scalar_fields);
  const Json* projects = FindKeyFold(j, "projects");
  if (projects == nullptr || !projects->is_array()) return f;
  for (const Json& item : *projects) {
    if (!item.is_object()) continue;
    DesktopProject p;
    ProjectsFileDecodeLeniently(item, &p, kDesktopProjectFields);
    // The root is not checked here; NormalizeProjectsFile drops entries whose root is blank.
    f.projects.push_back(std::move(p));
  }
  return f;
}

// The first project of root (normalised) in a normalised record, or nullptr.
DesktopProject* ProjectsFileFind(DesktopProjectFile& f, const std::string& root) {
  // Roots are compared as plain strings, so a root that was not normalised can miss its project.
  // The pointer returned goes into f.projects and is invalid once a project is appended.
  for (DesktopProject& p : f.projects)
    if (p.root == root) return &p;
  return nullptr;
}

// Sets one text of the project of root (the global project's for a blank root),
// appending a missing project; an equal value changes nothing.
Error ProjectsFileSetProjectText(std::string_view root, std::string value,
                                 std::string DesktopProjectFile::*global_member,
                                 std::string DesktopProject::*project_member) {
  std::string r = NormalizeProjectRoot(root);
  // The lambda takes value by reference and moves it into the record, which works because
  // UpdateProjectsFile calls the change at most once.
  return UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    if (r.empty()) {
      if (f.*global_member == value) return false;
      f.*global_member = std::move(value);
      return true;
    }
    if (DesktopProject* p = ProjectsFileFind(f, r)) {
      if (p->*project_member == value) return false;
      p->*project_member = std::move(value);
      return true;
    }
    DesktopProject added{.root = r};
    added.*project_member = std::move(value);
    f.projects.push_back(std::move(added));
    return true;
  });
}

// Sets changed but never clears it, so a caller can pass one flag through several lists and learn
// whether any of them lost the id. Removing "a" from ["a", "b"] sets it, and a following ["c"]
// leaves it set.
std::vector<std::string> ProjectsFileRemoveID(const std::vector<std::string>& list, const std::string& id,
                                              bool& changed) {
  std::vector<std::string> out = RemoveString(list, id);
  if (out != list) changed = true;
  return out;
}

}  // namespace

void to_json(Json& j, const DesktopProject& v) { json::Encode(j, v, kDesktopProjectFields); }
Error FromJson(const Json& j, DesktopProject* out) {
  return json::Decode(j, out, kDesktopProjectFields, "desktopProject");
}
void to_json(Json& j, const DesktopProjectFile& v) { json::Encode(j, v, kDesktopProjectFileFields); }
Error FromJson(const Json& j, DesktopProjectFile* out) {
  return json::Decode(j, out, kDesktopProjectFileFields, "desktopProjectFile");
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& item : list) {
    std::string_view s = strings::TrimSpace(item);
    // Repeats are judged after trimming: [" a", "a", "", "b"] gives ["a", "b"].
    if (s.empty() || !seen.emplace(s).second) continue;
    out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> PrependUniqueString(const std::vector<std::string>& list, std::string_view s) {
  std::string_view t = strings::TrimSpace(s);
  if (t.empty()) return UniqueStrings(list);
  // An element already in the list moves to the front, because the later copy is the one dropped:
  // "b" before ["a", "b"] gives ["b", "a"].
  std::vector<std::string> joined{std::string(t)};
  joined.insert(joined.end(), list.begin(), list.end());
  return UniqueStrings(joined);
}

std::vector<std::string> RemoveString(const std::vector<std::string>& list, std::string_view s) {
  std::vector<std::string> out = UniqueStrings(list);
  std::string_view t = strings::TrimSpace(s);
  // A blank s removes nothing, yet the list still comes back trimmed and without repeats.
  if (!t.empty()) std::erase(out, t);
  return out;
}

bool ContainsDesktopString(const std::vector<std::string>& list, std::string_view s) {
  std::string_view t = strings::TrimSpace(s);
  if (t.empty()) return false;
  std::vector<std::string> unique = UniqueStrings(list);
  return std::find(unique.begin(), unique.end(), t) != unique.end();
}

std::string NormalizeProjectColor(std::string_view color) {
  std::string c = strings::ToLower(strings::TrimSpace(color));
  for (std::string_view name : kProjectPalette)
    if (c == name) return c;
  return "";
}

// The roots of projects are taken as they stand and only the entries are normalised, so the caller
// must pass projects whose roots are normalised already.
std::vector<std::string> NormalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<DesktopProject>& projects) {
  std::set<std::string> roots;
  for (const DesktopProject& p : projects) roots.insert(p.root);
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const std::string& entry : order) {
    std::string e(strings::TrimSpace(entry));
    if (e != kGlobalSidebarEntry) {
      e = NormalizeProjectRoot(e);
      if (!roots.contains(e)) continue;
    }
    // The set takes a copy before e is moved into the result; two spellings of one root end up as
    // a single entry, at the place of the first.
    if (kept.insert(e).second) out.push_back(std::move(e));
  }
  return out;
}

// Builds a new record in dependent steps: projects are merged first, then pins and sidebar entries
// are checked against the merged roots. Two entries of one root, the first untitled with topics
// ["t1"], the second titled "X" with ["t2", "t1"], become one project titled "X" with ["t1",
// "t2"].
DesktopProjectFile NormalizeProjectsFile(DesktopProjectFile file) {
  DesktopProjectFile out;
  out.global_title = std::string(strings::TrimSpace(file.global_title));
  out.global_color = NormalizeProjectColor(file.global_color);
  out.global_topics = UniqueStrings(file.global_topics);
  out.global_pinned_topics = UniqueStrings(file.global_pinned_topics);
  for (DesktopProject& p : file.projects) {
    std::string root = NormalizeProjectRoot(p.root);
    if (root.empty()) continue;
    std::string title(strings::TrimSpace(p.title));
    // Normalised before the merge, so an unknown colour in the first entry counts as none and a
    // later entry of the same root can supply one.
    std::string color = NormalizeProjectColor(p.color);
    auto first = std::find_if(out.projects.begin(), out.projects.end(),
                              [&](const DesktopProject& q) { return q.root == root; });
    if (first == out.projects.end()) {
      out.projects.push_back(DesktopProject{root, std::move(title), std::move(color), UniqueStrings(p.topics),
                                            UniqueStrings(p.pinned_topics)});
      continue;
    }
    if (first->title.empty()) first->title = std::move(title);
    if (first->color.empty()) first->color = std::move(color);
    first->topics.insert(first->topics.end(), p.topics.begin(), p.topics.end());
    first->topics = UniqueStrings(first->topics);
    first->pinned_topics.insert(first->pinned_topics.end(), p.pinned_topics.begin(), p.pinned_topics.end());
    first->pinned_topics = UniqueStrings(first->pinned_topics);
  }
  std::set<std::string> roots;
  for (const DesktopProject& p : out.projects) roots.insert(p.root);
  std::set<std::string> pinned;
  for (const std::string& entry : UniqueStrings(file.pinned_projects)) {
    std::string root = NormalizeProjectRoot(entry);
    // The second set is needed because UniqueStrings compares the stored text, while two different
    // spellings can normalise to the same root.
    if (roots.contains(root) && pinned.insert(root).second) out.pinned_projects.push_back(root);
  }
  out.sidebar_order = NormalizeSidebarOrder(file.sidebar_order, out.projects);
  return out;
}

std::string ProjectsFilePath() { return detail::StateFilePath(kProjectsFileName); }

DesktopProjectFile LoadProjectsFile() {
  std::string path = ProjectsFilePath();
  if (path.empty()) return {};
  auto data = pathaudit::ReadFile(path);
  if (!data) return {};
  auto parsed = ParseJson(*data);
  if (!parsed) return {};
  // This record may hold less than the file does, so it must not be the base of a save: whatever
  // was left out would be lost.
  return NormalizeProjectsFile(ProjectsFileDecodeForDisplay(*parsed));
}

Result<DesktopProjectFile> LoadProjectsFileForUpdate() {
  std::string path = ProjectsFilePath();
  if (path.empty()) return Fail(kErrStateDirUnavailable);
  auto data = pathaudit::ReadFile(path);
  if (!data) {
    // Only a file that does not exist starts an empty record. Treating another read error the same
    // way would let the next save overwrite projects that are still on disk.
    if (fileutil::IsNotExist(data.error())) return DesktopProjectFile{};
    return Fail(data.error());
  }
  Json parsed = TRY(ParseJson(*data));
  DesktopProjectFile f;
  // A file holding JSON null skips the decode and counts as the empty record.
  if (!parsed.is_null()) TRY(FromJson(parsed, &f));
  return NormalizeProjectsFile(std::move(f));
}

Error SaveProjectsFile(const DesktopProjectFile& file) {
  std::string path = ProjectsFilePath();
  if (path.empty()) return kErrStateDirUnavailable;
  // Normalised again because a change can leave repeats, or pins of a project it has just removed.
  std::string data = TRY(MarshalIndent(Json(NormalizeProjectsFile(file)), "", "  "));
  // The list holds the projects' paths and their topics, whose titles sum up conversations.
  return fileutil::AtomicWriteFile(path, data, 0600);
}

Error UpdateProjectsFile(const ProjectsFileChange& change) {
  std::string path = ProjectsFilePath();
  if (path.empty()) return kErrStateDirUnavailable;
  // Taken before the load and held until the function returns. If the load came first, two
  // processes could start from the same record and the later save would undo the earlier one. A
  // change must not call UpdateProjectsFile itself: the inner call would wait for the lock its own
  // caller holds.
  fileutil::File lock = TRY(LockProjectsFile(path));
  DesktopProjectFile f = TRY(LoadProjectsFileForUpdate());
  bool changed = TRY(change(f));
  // Corrections made by the load's normalisation alone are not written back; they reach the disk
  // with the next real change.
  if (!changed) return {};
  return SaveProjectsFile(f);
}

Error AddProject(std::string_view root, std::string_view title) {
  std::string r = NormalizeProjectRoot(root);
  // Refused because a blank root stands for the global project, which has no entry in the project
  // list.
  if (r.empty()) return Error::New("project root is required");
  std::string t(strings::TrimSpace(title));
  return UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    if (DesktopProject* p = ProjectsFileFind(f, r)) {
      // Adding a known project again keeps its place and topics; a blank title leaves the stored
      // one alone.
      if (t.empty() || p->title == t) return false;
      p->title = t;
      return true;
    }
    f.projects.push_back(DesktopProject{.root = r, .title = t});
    return true;
  });
}

Error RenameProject(std::string_view root, std::string_view title) {
  // A blank title clears the stored one, after which the display name falls back to the folder's
  // name, or to the default for the global project.
  return ProjectsFileSetProjectText(root, std::string(strings::TrimSpace(title)),
                                    &DesktopProjectFile::global_title, &DesktopProject::title);
}

Error SetProjectColor(std::string_view root, std::string_view color) {
  // A colour outside the palette arrives here as none and so clears the stored one.
  return ProjectsFileSetProjectText(root, NormalizeProjectColor(color), &DesktopProjectFile::global_color,
                                    &DesktopProject::color);
}

Error RemoveProject(std::string_view root) {
  std::string r = NormalizeProjectRoot(root);
  return UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    // Pins and sidebar entries of the root are not touched here; the save's normalisation drops
    // them, as their project no longer exists.
    size_t removed = std::erase_if(f.projects, [&](const DesktopProject& p) { return p.root == r; });
    return removed > 0;
  });
}

std::string ProjectColor(std::string_view root) {
  std::string r = NormalizeProjectRoot(root);
  DesktopProjectFile f = LoadProjectsFile();
  if (r.empty()) return f.global_color;
  DesktopProject* p = ProjectsFileFind(f, r);
  return p == nullptr ? "" : NormalizeProjectColor(p->color);
}

std::string GlobalProjectColor() { return LoadProjectsFile().global_color; }

std::string GlobalProjectTitle() {
  std::string title = LoadProjectsFile().global_title;
  return title.empty() ? std::string(kGlobalProjectDefaultTitle) : title;
}

std::string ProjectDisplayName(const DesktopProject& project) {
  std::string_view title = strings::TrimSpace(project.title);
  return title.empty() ? WorkspaceName(project.root) : std::string(title);
}

std::string WorkspaceName(std::string_view path) {
  // "/home/u/app" gives "app".
  std::string base = filepath::Base(path);
  if (base.empty() || base == "." || base == "/") return std::string(path);
  return base;
}

std::vector<std::string> ProjectRootsFromFile(const DesktopProjectFile& file) {
  std::vector<std::string> roots;
  for (const DesktopProject& p : file.projects) roots.push_back(p.root);
  return roots;
}

Error PrependTopicsInProjectsFile(std::string_view root, const std::vector<std::string>& ids,
                                  bool add_project) {
  std::string r = NormalizeProjectRoot(root);
  std::vector<std::string> unique = UniqueStrings(ids);
  // Returns before the lock is taken, so a call without usable ids touches no file.
  if (unique.empty()) return {};
  return UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    std::vector<std::string>* list = nullptr;
    if (r.empty()) {
      list = &f.global_topics;
    } else if (DesktopProject* p = ProjectsFileFind(f, r)) {
      // The pointer stays valid because the branch that appends a project returns without using
      // it.
      list = &p->topics;
    } else {
      if (!add_project) return false;
      f.projects.push_back(DesktopProject{.root = r, .topics = unique});
      return true;
    }
    // Ids ["c", "a"] before a stored ["a", "b"] give ["c", "a", "b"]. If the ids already lead the
    // list in this order, the result equals it and nothing is saved.
    std::vector<std::string> next = unique;
    next.insert(next.end(), list->begin(), list->end());
    next = UniqueStrings(next);
    if (next == *list) return false;
    *list = std::move(next);
    return true;
  });
}

Error PrependTopicInProjectsFile(std::string_view root, std::string_view id, bool add_project) {
  return PrependTopicsInProjectsFile(root, {std::string(id)}, add_project);
}

Error RemoveTopicFromProjectsFile(std::string_view id) {
  std::string t(strings::TrimSpace(id));
  if (t.empty()) return {};
  return UpdateProjectsFile([&](DesktopProjectFile& f) -> Result<bool> {
    bool changed = false;
    // All lists are visited without stopping at the first hit, since an id can be both a topic and
    // a pin, and in more than one project.
    f.global_topics = ProjectsFileRemoveID(f.global_topics, t, changed);
    f.global_pinned_topics = ProjectsFileRemoveID(f.global_pinned_topics, t, changed);
    for (DesktopProject& p : f.projects) {
      p.topics = ProjectsFileRemoveID(p.topics, t, changed);
      p.pinned_topics = ProjectsFileRemoveID(p.pinned_topics, t, changed);
    }
    return changed;
  });
}

}  // namespace kestrune::desktop
