#include "sandbox/write_roots.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {
namespace {

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The places of the links that resolving path follows, one component at a time.
std::vector<std::string> linksOnTheWay(const std::string& path) {
  std::vector<std::string> links;
  std::string resolved = "/";
  for (const auto& elem : strings::Split(path, "/")) {
    if (elem.empty()) continue;
    std::string next = filepath::Join(resolved, elem);
    if (isLink(next)) {
      links.push_back(next);
      auto real = filepath::EvalSymlinks(next);
      if (!real) break;  // dangling or looping: the rest cannot be reached anyway
      next = *real;
    }
    resolved = std::move(next);
  }
  return links;
}

}  // namespace

bool Within(const std::string& root, const std::string& path) {
  auto rel = filepath::Rel(root, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

Result<std::vector<std::string>> CheckedWriteRoots(const Spec& settings) {
  std::vector<std::string> entries = settings.write_roots;
  for (auto& cache : HomeCacheDirs()) entries.push_back(std::move(cache));
  std::vector<std::string> out;
  for (const auto& entry : entries) AppendResolved(out, entry);
  for (const auto& entry : entries) {
    auto abs = filepath::Abs(entry);
    if (!abs) continue;
    for (const auto& link : linksOnTheWay(*abs)) {
      if (std::none_of(out.begin(), out.end(), [&](const std::string& w) { return Within(w, link); }))
        continue;
      return Fail(Errorf(
          "sandbox write root %s resolves through a link inside a writable folder (%s); a confined command "
          "may have planted it, so no command runs: remove the link or configure the root by its real path",
          entry, link));
    }
  }
  return out;
}

}  // namespace kestrune::sandbox
