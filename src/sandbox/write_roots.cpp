/*
 * Builds the list of writable directories in two passes: first every root and cache is resolved,
 * then each is checked for links lying inside any of them. PlantableLink does the check by walking
 * the links met on the way and testing each one's place with Within.
 */
#include "sandbox/write_roots.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/format.h"
#include "sandbox/link_walk.h"
#include "sandbox/profile.h"

namespace kestrune::sandbox {
namespace {

std::vector<std::string> linksOnTheWay(const std::string& path) {
  std::vector<std::string> links;
  (void)ResolveLinks(path, &links);  // a loop or an unreadable link still names the links before it
  return links;
}

}  // namespace

bool Within(std::string_view root, std::string_view path) {
  auto rel = filepath::Rel(root, path);
  // Whole path elements count: for root /a/b, /a/bc gives "../bc" and is outside, while /a/b/..x
  // gives "..x" and is inside.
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

Result<std::vector<std::string>> CheckedWriteRoots(const Confinement& settings) {
  const std::vector<std::string> caches = HomeCacheDirs();
  // Must be complete before any check, since a link in one root can redirect another: with roots
  // /w and /w/out, a link at /w/out fails the call.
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
