/*
 * Decides which workspace a session path or branch meta stands for, and words the notice about a
 * change of workspace. Session paths are trimmed and then put through ValidateSessionPath or
 * SessionFolderInPlace, and each caller chooses its own fallback when that fails. Comparing two
 * workspaces and describing one rest on the same project-or-global test, so they agree on what
 * counts as a project. The code keeps no state of its own, but asking for a tab's global root may
 * create that directory.
 */
#include "desktop/sessions/tab_binding.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/session_paths.h"
#include "fileutil/mkdir.h"

namespace kestrune::desktop {

namespace {

// Drops the reason for a refusal, so callers can simply try their next candidate.
std::optional<std::string> Validated(std::string_view dir, std::string_view path) {
  auto v = ValidateSessionPath(dir, path);
  if (!v) return std::nullopt;
  return v->path;
}

// A project scope with a blank root counts as global: ("project", "  ") gives false.
bool ProjectSide(std::string_view scope, std::string_view root) {
  return strings::TrimSpace(scope) == "project" && !strings::TrimSpace(root).empty();
}

}  // namespace

std::string GlobalWorkspaceRoot() {
  std::string path = detail::StateFilePath("global-workspace");
  return path.empty() ? "global-workspace" : path;
}

Result<std::string> EnsureGlobalWorkspaceRoot() {
  std::string root = GlobalWorkspaceRoot();
  if (Error err = fileutil::MkdirAllPath(root, 0755)) return Fail(err);
  return root;
}

std::string GlobalTabWorkspaceRoot() {
  auto ensured = EnsureGlobalWorkspaceRoot();
  return ensured ? *ensured : GlobalWorkspaceRoot();
}

std::string TabRootOrGlobal(std::string_view workspace_root) {
  // Only the test trims; a root that isn't blank is returned with any spaces it has.
  if (strings::TrimSpace(workspace_root).empty()) return GlobalTabWorkspaceRoot();
  return std::string(workspace_root);
}

std::string CanonicalTabSessionPath(std::string_view path) {
  std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return "";
  std::string dir = config::SessionDir();
  if (dir.empty()) return trimmed;
  return Validated(dir, trimmed).value_or(trimmed);
}

// Spellings of one file inside the global session directory share a key. Elsewhere the trimmed
// text is the key, so "/x/a/../s.jsonl" and "/x/s.jsonl" give two.
std::string SessionRuntimeKey(std::string_view session_path) {
  return CanonicalTabSessionPath(session_path);
}

std::optional<std::string> PinnedTabSessionPath(std::string_view dir, std::string_view saved) {
  std::string d(strings::TrimSpace(dir)), s(strings::TrimSpace(saved));
  if (d.empty() || s.empty()) return std::nullopt;
  if (auto direct = Validated(d, s)) return direct;
  // An absolute path names one exact place, so falling back to its file name could pin a different
  // session that happens to share the name.
  if (filepath::IsAbs(s)) return std::nullopt;
  std::string base = filepath::Base(s);
  // The suffix test turns down names such as ".." and "notes.txt". "../other/s1.jsonl" passes and
  // is looked up as "s1.jsonl" in d.
  if (base == "." || base == "/" || !strings::HasSuffix(base, ".jsonl")) return std::nullopt;
  return Validated(d, base);
}

std::optional<std::string> PinnedTabSessionFolder(std::string_view dir, std::string_view saved) {
  std::string d(strings::TrimSpace(dir)), s(strings::TrimSpace(saved));
  if (d.empty() || s.empty()) return std::nullopt;
  // These steps mirror PinnedTabSessionPath and must change with it, or the folder would be sought
  // where the file was not.
  if (auto direct = SessionFolderInPlace(d, s)) return direct;
  if (filepath::IsAbs(s)) return std::nullopt;
  std::string base = filepath::Base(s);
  if (base == "." || base == "/" || !strings::HasSuffix(base, ".jsonl")) return std::nullopt;
  return SessionFolderInPlace(d, base);
}

std::optional<SessionBinding> SessionBindingFromMeta(std::string_view session_path,
                                                     const agent::BranchMeta& meta) {
  SessionBinding b;
  b.session_path = std::string(session_path);
  b.scope = meta.scope == "project" ? "project" : "global";
  if (b.scope == "project") {
    b.workspace_root = NormalizeProjectRoot(meta.workspace_root);
    // A project that names no root is refused rather than bound to the global workspace.
    if (b.workspace_root.empty()) return std::nullopt;
  } else {
    b.workspace_root = GlobalTabWorkspaceRoot();
  }
  b.topic_id = std::string(strings::TrimSpace(meta.topic_id));
  b.topic_title = std::string(strings::TrimSpace(meta.topic_title));
  b.has_meta = true;
  b.meta = meta;
  return b;
}

bool SameSessionBindingWorkspace(std::string_view scope, std::string_view root, std::string_view other_scope,
                                 std::string_view other_root) {
  bool project = ProjectSide(scope, root), other_project = ProjectSide(other_scope, other_root);
  if (project && other_project) return SameDesktopPath(root, other_root);
  // Reached when at least one side is global: two global sides match whatever their roots say, a
  // mixed pair never does.
  return project == other_project;
}

std::string DescribeSessionBindingWorkspace(std::string_view scope, std::string_view root) {
  if (ProjectSide(scope, root)) return "project workspace " + Quote(strings::TrimSpace(root));
  return "global workspace";
}

std::string SessionBindingWorkspaceNotice(std::string_view old_scope, std::string_view old_root,
                                          std::string_view new_scope, std::string_view new_root) {
  return "Session belongs to " + DescribeSessionBindingWorkspace(new_scope, new_root) +
         "; switched tab from " + DescribeSessionBindingWorkspace(old_scope, old_root) +
         " to match the saved session.";
}

std::string CleanDesktopPath(std::string_view path) {
  std::string p(strings::TrimSpace(path));
  if (p.empty()) return "";
  auto abs = filepath::Abs(p);
  return filepath::Clean(abs ? *abs : p);
}

bool SameDesktopPath(std::string_view a, std::string_view b) {
  std::string ca = CleanDesktopPath(a), cb = CleanDesktopPath(b);
  // Two blank paths are not the same path, so an unknown root matches nothing.
  return !ca.empty() && ca == cb;
}

std::string NormalizeProjectRoot(std::string_view root) {
  std::string r(strings::TrimSpace(root));
  if (r.empty()) return "";
  auto abs = filepath::Abs(r);
  return abs ? *abs : r;
}

}  // namespace kestrune::desktop
