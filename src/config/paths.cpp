#include "config/paths.h"

#include <array>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/roots.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace {

// Highest precedence first; lists built from it walk it backwards.
constexpr std::array<std::string_view, 4> kConventionSubdirs = {".kestrune", ".agents", ".agent", ".claude"};

UserRoots RootsOrEmpty() {
  Result<UserRoots> roots = ResolveUserRoots();
  return roots ? *roots : UserRoots{};
}

bool Exists(const std::string& path) { return pathaudit::Stat(path).has_value(); }

}  // namespace

std::string KestruneHomeDir() { return RootsOrEmpty().config_home; }
std::string MemoryUserDir() { return RootsOrEmpty().state_home; }
std::string CacheDir() { return RootsOrEmpty().cache_home; }

std::string MemoryCompilerDir(std::string_view root) {
  const std::string state = MemoryUserDir();
  const std::string_view trimmed = strings::TrimSpace(root);
  if (state.empty() || trimmed.empty()) return "";
  return filepath::Join(state, "projects", WorkspaceSlug(filepath::AbsOrAsIs(trimmed)), "memory", "compiler");
}

std::vector<std::string> CommandDirsForRoot(std::string_view root) {
  const std::string base = detail::normalizeWorkspaceRoot(root);
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& dir) {
    if (dir.empty()) return;
    for (const std::string& have : dirs) {
      if (detail::samePath(have, dir)) return;
    }
    dirs.push_back(dir);
  };
  if (const std::string home = UserHomeDir(); !home.empty()) {
    for (auto it = kConventionSubdirs.rbegin(); it != kConventionSubdirs.rend(); ++it) {
      if (*it != ".kestrune") add(filepath::Join(home, *it, "commands"));  // the home's own is the product home
    }
  }
  const UserRoots roots = RootsOrEmpty();
  if (!roots.config_home.empty()) add(filepath::Join(roots.config_home, "commands"));
  if (!roots.state_home.empty() && !detail::samePath(roots.state_home, roots.config_home)) {
    add(filepath::Join(roots.state_home, "commands"));
  }
  for (const std::string& dir : detail::conventionSubdirsAsc(base, "commands")) add(dir);
  return dirs;
}

std::string SourcePathForRoot(std::string_view root) {
  const std::string candidate = detail::workspaceFile(root, "kestrune.toml");
  if (Exists(candidate)) return candidate;
  const std::string user = UserConfigPath();
  if (!user.empty() && Exists(user)) return user;
  return "";
}

std::string CanonicalSkillPath(std::string_view path) {
  const std::string expanded = detail::expandHome(ExpandVars(strings::TrimSpace(path)));
  return filepath::Clean(filepath::AbsOrAsIs(expanded));
}

bool IsValidSkillName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace detail {

std::string normalizeWorkspaceRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return filepath::Clean(root);
}

std::string workspaceFile(std::string_view root, std::string_view name) {
  const std::string base = normalizeWorkspaceRoot(root);
  return base == "." ? std::string(name) : filepath::Join(base, name);
}

std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf) {
  std::vector<std::string> out;
  for (auto it = kConventionSubdirs.rbegin(); it != kConventionSubdirs.rend(); ++it) {
    out.push_back(filepath::Join(base, *it, leaf));
  }
  return out;
}

}  // namespace detail
}  // namespace kestrune::config
