#include "hostexec/trusted_cache.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::hostexec {
namespace {

// What stat tells about a path; a path that did not resolve is its own identity.
struct PathStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const PathStamp&) const = default;
};

PathStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_mode,
          st.st_size,
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Every path the answer depends on: the search directories as PATH names them (a
// link among their parts that now leads elsewhere reaches another directory), the
// roots as given, and the executable as a bare name finds it and where it resolved.
std::vector<std::string> DecidingPaths(std::string_view name, const std::vector<std::string>& env,
                                       const std::vector<std::string>& roots, const TrustedExecutable* found) {
  std::vector<std::string> paths;
  std::string search_path;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && strings::EqualFold(std::string_view(entry).substr(0, eq), "PATH"))
      search_path = entry.substr(eq + 1);
  }
  for (const auto& raw : strings::Split(search_path, ":")) {
    std::string dir(strings::TrimSpace(raw));
    if (dir.empty() || !filepath::IsAbs(dir)) continue;
    paths.push_back(dir);
    // Each candidate that could come before or be the one found.
    paths.push_back(filepath::Join(dir, std::string(strings::TrimSpace(name))));
  }
  for (const auto& root : roots) paths.push_back(std::string(strings::TrimSpace(root)));
  if (filepath::IsAbs(std::string(strings::TrimSpace(name)))) paths.push_back(std::string(strings::TrimSpace(name)));
  if (found) paths.push_back(found->path);
  return paths;
}

struct KeptAnswer {
  std::string name;
  std::vector<std::string> env, roots;
  std::vector<std::string> paths;
  std::vector<PathStamp> stamps;
  TrustedExecutable result;
};

// Whether the canonical paths the answer hands out still name themselves: the
// executable and the search directories put into the child's PATH. The stamps follow
// links, so a directory moved into the workspace with a link left where it was keeps
// its identity; its canonical path does not.
bool StillCanonical(const TrustedExecutable& answer) {
  auto same = [](const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    const bool ok = real != nullptr && path == real;
    ::free(real);
    return ok;
  };
  if (!same(answer.path)) return false;
  for (const auto& entry : answer.env) {
    if (!entry.starts_with("PATH=")) continue;
    for (const auto& dir : strings::Split(std::string_view(entry).substr(5), ":"))
      if (!dir.empty() && !same(std::string(dir))) return false;
  }
  return true;
}

std::vector<PathStamp> StampsOf(const std::vector<std::string>& paths) {
  std::vector<PathStamp> stamps;
  stamps.reserve(paths.size());
  for (const auto& p : paths) stamps.push_back(StampOf(p));
  return stamps;
}

}  // namespace

Result<TrustedExecutable> ResolveTrustedExecutableCached(std::string_view name, const std::vector<std::string>& env,
                                                         const std::vector<std::string>& protected_roots) {
  static std::mutex mu;
  static std::optional<KeptAnswer> kept;
  {
    std::lock_guard lock(mu);
    if (kept && kept->name == name && kept->env == env && kept->roots == protected_roots &&
        StampsOf(kept->paths) == kept->stamps && StillCanonical(kept->result))
      return kept->result;
  }
  // Stamped before the resolution, so a change made meanwhile is a difference the
  // next call sees.
  std::vector<std::string> paths = DecidingPaths(name, env, protected_roots, nullptr);
  std::vector<PathStamp> stamps = StampsOf(paths);
  auto resolved = ResolveTrustedExecutable(name, env, protected_roots);
  if (!resolved) return resolved;
  paths.push_back(resolved->path);
  stamps.push_back(StampOf(resolved->path));
  std::lock_guard lock(mu);
  kept = KeptAnswer{std::string(name), env, protected_roots, std::move(paths), std::move(stamps), *resolved};
  return resolved;
}

}  // namespace kestrune::hostexec
