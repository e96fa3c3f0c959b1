// The skill-path setters. Paths are compared in their canonical form (references
// expanded, "~" as the home directory, absolute, cleaned) and stored as the user
// wrote them, trimmed.
#include <algorithm>

#include "base/strings.h"
#include "config/paths.h"
#include "config/setters.h"

namespace kestrune::config {
namespace {

// Shared by all four setters, so a blank path gives the same text in each.
const Error kEmptyPath = Error::New("skill path: empty path");

// Only entry is converted. The second argument must already be canonical, which lets callers
// convert the user's path once before the loop.
bool Same(const std::string& entry, const std::string& canonical) { return CanonicalSkillPath(entry) == canonical; }

}  // namespace

Error AddSkillPath(Config& cfg, std::string_view path) {
  const std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return kEmptyPath;
  const std::string canonical = CanonicalSkillPath(trimmed);
  // Removes every spelling of the folder, and does so even when the folder is already listed in
  // skills.paths.
  std::erase_if(cfg.skills.excluded_paths, [&](const std::string& e) { return Same(e, canonical); });
  std::vector<std::string>& paths = cfg.skills.paths;
  // The first spelling stays: after "~/skills/team", adding the same folder as an absolute path
  // succeeds and changes nothing.
  if (std::none_of(paths.begin(), paths.end(), [&](const std::string& e) { return Same(e, canonical); })) {
    paths.push_back(trimmed);
  }
  return {};
}

Result<bool> RemoveSkillPath(Config& cfg, std::string_view path) {
  const std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return Fail(kEmptyPath);
  const std::string canonical = CanonicalSkillPath(trimmed);
  std::vector<std::string>& paths = cfg.skills.paths;
  auto it = std::find_if(paths.begin(), paths.end(), [&](const std::string& e) { return Same(e, canonical); });
  // A folder that is not listed is a normal false, not an error.
  if (it == paths.end()) return false;
  paths.erase(it);
  return true;
}

Error RestoreSkillPath(Config& cfg, std::string_view path) {
  const std::string trimmed(strings::TrimSpace(path));
  // A blank path skips the conversion; it and a path whose canonical form is empty end in the same
  // error.
  const std::string canonical = trimmed.empty() ? "" : CanonicalSkillPath(trimmed);
  if (canonical.empty()) return kEmptyPath;
  // Restoring a folder that was not excluded succeeds without a change.
  std::erase_if(cfg.skills.excluded_paths, [&](const std::string& e) { return Same(e, canonical); });
  return {};
}

Error ExcludeSkillPath(Config& cfg, std::string_view path) {
  const std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return kEmptyPath;
  const std::string canonical = CanonicalSkillPath(trimmed);
  std::vector<std::string>& excluded = cfg.skills.excluded_paths;
  // "${SKILLS_ROOT}/team/" adds nothing once the same folder is excluded by its absolute path.
  if (std::none_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return Same(e, canonical); })) {
    excluded.push_back(trimmed);
  }
  return {};
}

}  // namespace kestrune::config
