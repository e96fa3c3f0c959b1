#include "sandbox/write_roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {
namespace {

constexpr int kMaxLinks = 255;

std::optional<std::string> readLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

void pushElements(std::vector<std::string>& pending, std::string_view path) {
  auto elems = strings::Split(path, "/");
  for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
    if (!it->empty() && *it != ".") pending.push_back(std::move(*it));
  }
}

// The places of every link that resolving path follows, one component at a time,
// links inside link targets included.
std::vector<std::string> linksOnTheWay(const std::string& path) {
  std::vector<std::string> links, pending;
  pushElements(pending, path);
  std::string resolved = "/";
  while (!pending.empty() && links.size() <= kMaxLinks) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem == "..") {
      resolved = filepath::Dir(resolved);
      continue;
    }
    std::string next = filepath::Join(resolved, elem);
    auto target = readLink(next);
    if (!target) {
      resolved = std::move(next);
      continue;
    }
    links.push_back(next);
    if (filepath::IsAbs(*target)) resolved = "/";
    pushElements(pending, *target);
  }
  return links;
}

}  // namespace

bool Within(const std::string& root, const std::string& path) {
  auto rel = filepath::Rel(root, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

std::optional<std::string> PlantableLink(const std::string& path, const std::vector<std::string>& dirs) {
  auto abs = filepath::Abs(path);
  if (!abs) return std::nullopt;
  for (const auto& link : linksOnTheWay(*abs)) {
    if (std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) { return Within(dir, link); }))
      return link;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> CheckedWriteRoots(const Spec& settings) {
  const std::vector<std::string> caches = HomeCacheDirs();
  std::vector<std::string> all;
  for (const auto& entry : settings.write_roots) AppendResolved(all, entry);
  for (const auto& entry : caches) AppendResolved(all, entry);
  std::vector<std::string> out;
  for (const auto& root : settings.write_roots) {
    if (auto link = PlantableLink(root, all)) {
      return Fail(Errorf(
          "sandbox write root %s resolves through a link inside a writable folder (%s); a confined command "
          "may have planted it, so no command runs: remove the link or configure the root by its real path",
          root, *link));
    }
    AppendResolved(out, root);
  }
  // The caches are a convenience, not a setting: one a planted link could move is left out.
  for (const auto& cache : caches) {
    if (!PlantableLink(cache, all)) AppendResolved(out, cache);
  }
  return out;
}

}  // namespace kestrune::sandbox
