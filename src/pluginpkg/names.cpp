/*
 * Judges names and package-relative paths by their text alone, without touching the disk; both
 * checks trim surrounding space first.
 */
#include "base/filepath.h"
#include "base/strings.h"
#include "pluginpkg/package.h"

namespace kestrune::pluginpkg {
namespace {

// Spelled out as ASCII ranges so that neither the locale nor a byte above 127 can count as a
// letter.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsValidName(std::string_view name) {
  const std::string_view n = strings::TrimSpace(name);
  if (n.empty() || n.size() > 64 || !IsAlnum(n.front())) return false;
  for (char c : n) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace detail {

bool validateRelativePath(std::string_view path) {
  // Cleaning comes before the tests so that a hidden climb shows: "a/../../up" becomes "../up" and
  // is refused, while "a/../b" is just "b".
  const std::string p = filepath::Clean(strings::TrimSpace(path));
  return !filepath::IsAbs(p) && p != ".." && !strings::HasPrefix(p, "../");
}

}  // namespace detail
}  // namespace kestrune::pluginpkg
