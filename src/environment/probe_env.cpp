// Where and with what a probe runs. Version managers put a proxy on the search path
// (rustup's rustc and cargo, the shims of pyenv, asdf, mise, volta, corepack) that
// picks the real program from a file in the working directory or above it, or from an
// override variable; go does the same with go.work and go.mod. A repository can name
// any program it holds that way, so a probe starts in "/" (no directory an ordinary
// user can write lies on its way up) with none of those variables, and with nothing
// of its environment leading into a denied root.
#include <algorithm>
#include <array>
#include <string_view>

#include "base/filepath.h"
#include "base/strings.h"
#include "environment/paths.h"
#include "environment/probe_one.h"

namespace kestrune::environment::detail {
namespace {

// The variables that choose which toolchain a proxy runs, or the directory it looks
// for its per-directory file in. Tools that pick only by file (volta, corepack, nvm's
// .nvmrc) need no entry: the neutral directory holds no such file.
constexpr std::array<std::string_view, 11> kOverrideNames = {
    "RUSTUP_TOOLCHAIN",  // a toolchain name or a path to one
    "PYENV_VERSION",  "PYENV_DIR",  // pyenv's version, and where it starts looking for .python-version
    "NODENV_VERSION", "RBENV_VERSION", "GOENV_VERSION", "JENV_VERSION",
    "MISE_ENV",                     // which mise.<env>.toml files apply
    "GOTOOLCHAIN",    "GOWORK",     // the go toolchain, and the go.work that may name one
    "OLDPWD",
};
// asdf and mise read one variable per tool: ASDF_NODEJS_VERSION, MISE_PYTHON_VERSION
// (RTX_ is mise's former prefix).
constexpr std::array<std::string_view, 3> kPerToolPrefixes = {"ASDF_", "MISE_", "RTX_"};

bool isOverride(std::string_view name) {
  if (std::find(kOverrideNames.begin(), kOverrideNames.end(), name) != kOverrideNames.end()) return true;
  for (std::string_view prefix : kPerToolPrefixes) {
    if (name.size() > prefix.size() + 8 && strings::HasPrefix(name, prefix) && strings::HasSuffix(name, "_VERSION"))
      return true;
  }
  return false;
}

bool withinAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (pathWithin(path, root)) return true;
  }
  return false;
}

// Whether an absolute path leads into a root, as written or once its links are followed.
bool leadsInto(std::string_view element, const std::vector<std::string>& roots) {
  if (!filepath::IsAbs(element)) return false;
  const std::string clean = filepath::Clean(element);
  if (withinAny(clean, roots)) return true;
  auto real = filepath::EvalSymlinks(clean);
  return real && withinAny(*real, roots);
}

// The search path without the directories inside a root, nor the relative ones, which
// a program would take against a working directory it does not have.
std::string searchPathOutside(std::string_view value, const std::vector<std::string>& roots) {
  std::vector<std::string> kept;
  for (std::string& dir : strings::Split(value, ":")) {
    if (filepath::IsAbs(dir) && !leadsInto(dir, roots)) kept.push_back(std::move(dir));
  }
  return strings::Join(kept, ":");
}

bool valueLeadsInto(std::string_view value, const std::vector<std::string>& roots) {
  for (const std::string& element : strings::Split(value, ":")) {
    if (leadsInto(element, roots)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> probeChildEnvironment(const std::vector<std::string>& env,
                                               const std::vector<std::string>& deny_roots) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    if (name == "PWD" || isOverride(name)) continue;
    if (name == "PATH") {
      out.push_back("PATH=" + searchPathOutside(value, deny_roots));
      continue;
    }
    // RUSTUP_HOME, PYENV_ROOT, LD_PRELOAD and their kin set to a place in the
    // workspace would run its programs through a proxy that lies outside it.
    if (valueLeadsInto(value, deny_roots)) continue;
    out.push_back(entry);
  }
  // Shell shims take $PWD for the directory they start looking in.
  out.push_back("PWD=" + std::string(kProbeDirectory));
  return out;
}

}  // namespace kestrune::environment::detail
