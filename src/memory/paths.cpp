/*
 * Compares and joins paths by their absolute form; safeJoin checks the name by itself first and
 * then the joined result.
 */
#include "memory/paths.h"

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/root.h"

namespace kestrune::memory::detail {

std::string absOf(std::string_view path) {
  auto abs = filepath::Abs(path);
  return abs ? *abs : filepath::Clean(path);
}

bool sameDir(std::string_view a, std::string_view b) {
  return absOf(a) == absOf(b);
}

bool within(std::string_view base, std::string_view target) {
  auto rel = filepath::Rel(base, target);
  // Testing for "../" rather than ".." keeps odd names inside: for base "/m", "/m/..a" gives "..a"
  // and passes, while "/mx" gives "../mx" and fails.
  return rel && *rel != ".." && !strings::HasPrefix(*rel, "../") && !filepath::IsAbs(*rel);
}

Result<std::string> safeJoin(std::string_view dir, std::string_view name) {
  if (dir.empty()) return Fail(Error::New(std::string(kNoStoreText)));
  if (!fileutil::IsLocal(name)) return Fail(Errorf("memory path escapes store: %s", name));
  std::string base = absOf(dir);
  std::string joined = absOf(filepath::Join(base, name));
  if (!within(base, joined)) return Fail(Errorf("memory path escapes store: %s", name));
  return joined;
}

}  // namespace kestrune::memory::detail
