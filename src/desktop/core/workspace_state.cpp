/*
 * Keeps the current workspace as plain text and the known ones as a JSON array, each in its own
 * state file. Nothing is cached here: loads go back to the file, and one that cannot be read gives
 * an empty result. Failed writes are dropped, so a caller cannot tell that a save did not last.
 * ForgetWorkspace filters what LoadWorkspaces returns, so its rewrite also drops the entries that
 * loading skips.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/state_files.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace detail {

std::string absOrSelf(const std::string& path) {
  auto abs = filepath::Abs(path);
  return abs ? *abs : path;
}

}  // namespace detail

std::string WorkspaceStatePath() {
  return detail::StateFilePath("desktop-workspace");
}
std::string WorkspaceListPath() {
  return detail::StateFilePath("desktop-workspaces.json");
}

// An empty path leaves the stored one in place; ClearWorkspace is the way to remove it.
void SaveWorkspace(const std::string& path) {
  std::string file = WorkspaceStatePath();
  if (file.empty() || path.empty()) return;
  (void)detail::WriteStateFile(file, path);
}

void ClearWorkspace() {
  std::string file = WorkspaceStatePath();
  if (!file.empty()) ::unlink(file.c_str());
}

std::string LoadWorkspace() {
  std::string file = WorkspaceStatePath();
  if (file.empty()) return "";
  auto data = pathaudit::ReadFile(file);
  if (!data) return "";
  return std::string(strings::TrimSpace(*data));
}

std::vector<std::string> LoadWorkspaces() {
  std::vector<std::string> out;
  auto doc = detail::ReadStateJson(WorkspaceListPath());
  if (!doc || !doc->is_array()) return out;
  // One entry that is not a string voids the whole list: ["/a", 5] loads as empty.
  for (const Json& v : *doc)
    if (!v.is_string()) return {};
  for (const Json& v : *doc) {
    std::string p(strings::TrimSpace(v.get<std::string>()));
    // Repeats are matched on the trimmed text, not on a resolved path, and the first one keeps its
    // place.
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

void ForgetWorkspace(const std::string& path) {
  std::string target(strings::TrimSpace(path));
  if (target.empty()) return;
  target = detail::absOrSelf(target);
  Json kept = Json::array();
  // Both sides are made absolute, so a relative spelling still matches, and the kept entries are
  // written back absolute.
  for (const std::string& p : LoadWorkspaces()) {
    std::string abs = detail::absOrSelf(p);
    if (abs != target) kept.push_back(abs);
  }
  std::string file = WorkspaceListPath();
  if (file.empty()) return;
  auto text = MarshalIndent(kept, "", "  ");
  if (text) (void)detail::WriteStateFile(file, *text);
}

bool CwdWritable() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return false;
  std::string probe = (cwd / (".kestrune-wtest-" + RandomHex(8))).string();
  // O_EXCL fails on an existing name, so the unlink below removes a file this call created.
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The process never moves into the saved workspace: whatever it starts from there
// (version managers reading their files from the working directory, programs named
// by a relative path) would then take that repository's word for what to run. Every
// reader of a workspace is given its root.
void EnsureWorkspace() {
  if (CwdWritable()) return;
  std::string home = config::UserHomeDir();
  if (!home.empty()) (void)::chdir(home.c_str());
}

}  // namespace kestrune::desktop
