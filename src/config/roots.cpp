/*
 * Turns environment variables and the system's per-user folders into the configuration, state and
 * cache directories, and builds fixed file paths from them. An unpinned path function goes to
 * ResolveUserRoots, which reads each variable through cleanEnvDir and asks LookUp for the system
 * folder when the configuration or cache variable is blank. Two things are shared: the replaceable
 * lookups, process-wide behind a mutex, and pinned_roots, a pointer per thread that bypasses the
 * resolving. ResolveUserRoots reports failure as a Result, which the path functions turn into an
 * empty string.
 */
#include "config/roots.h"

#include <mutex>

#include "base/env.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "config/expand.h"
#include "config/paths.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

constexpr std::string_view kAppDirName = "Kestrune";

// $XDG_<kind> when set (it must be absolute), else $HOME/<fallback>, as the XDG base
// directory rules say.
Result<std::string> XDGDir(std::string_view variable, std::string_view fallback) {
  std::string dir = Getenv(variable).value_or("");
  if (dir.empty()) {
    const std::string home = Getenv("HOME").value_or("");
    if (home.empty()) return Fail(Errorf("neither $%s nor $HOME are defined", variable));
    return home + "/" + std::string(fallback);
  }
  if (!filepath::IsAbs(dir)) return Fail(Errorf("path in $%s is relative", variable));
  return dir;
}

// Innermost pin of this thread, not owned, and null outside a scope. Being thread_local, it needs
// no lock.
thread_local const detail::PinnedUserRoots* pinned_roots = nullptr;

struct Lookups {
  std::mutex mu;
  UserDirLookup config_dir;
  UserDirLookup cache_dir;
};

// The function-local static is built on first use, so static initializers in other source files
// can already call the setters.
Lookups& lookups() {
  static Lookups l;
  return l;
}

Result<std::string> LookUp(UserDirLookup Lookups::*which, std::string_view variable,
                           std::string_view fallback) {
  UserDirLookup lookup;
  {
    // Only the copy is made under the lock. The lookup runs after its release, so one that itself
    // replaces a lookup does not deadlock on mu.
    std::lock_guard lock(lookups().mu);
    lookup = lookups().*which;
  }
  return lookup ? lookup() : XDGDir(variable, fallback);
}

UserDirLookup Replace(UserDirLookup Lookups::*which, UserDirLookup lookup) {
  std::lock_guard lock(lookups().mu);
  // After the swap the parameter holds the former lookup, ready to be returned.
  std::swap(lookups().*which, lookup);
  return lookup;
}

// The system folder joined with "Kestrune", or "" when there is none.
std::string AppDir(const Result<std::string>& system_dir) {
  // The lookup's own error is dropped here; ResolveUserRoots reports its own message for an empty
  // result.
  if (!system_dir) return "";
  const std::string_view dir = strings::TrimSpace(*system_dir);
  if (dir.empty()) return "";
  return filepath::Join(dir, kAppDirName);
}

// Resolves all three roots, so a missing cache folder empties the state paths even when
// KESTRUNE_STATE_HOME is set.
std::string StateHome() {
  Result<UserRoots> roots = ResolveUserRoots();
  return roots ? roots->state_home : "";
}

std::string UnderStateHome(std::string_view name) {
  const std::string state = StateHome();
  return state.empty() ? "" : filepath::Join(state, name);
}

}  // namespace

UserDirLookup SetUserConfigDirLookup(UserDirLookup lookup) {
  return Replace(&Lookups::config_dir, std::move(lookup));
}
UserDirLookup SetUserCacheDirLookup(UserDirLookup lookup) {
  return Replace(&Lookups::cache_dir, std::move(lookup));
}

std::string UserHomeDir() {
  return Getenv("HOME").value_or("");
}

Result<UserRoots> ResolveUserRoots() {
  if (pinned_roots) return pinned_roots->roots();
  UserRoots roots;
  roots.config_home = detail::cleanEnvDir("KESTRUNE_HOME");
  if (roots.config_home.empty()) {
    roots.config_home = AppDir(LookUp(&Lookups::config_dir, "XDG_CONFIG_HOME", ".config"));
    // Kept in English for the start-up's message and the log; a page that shows it
    // inside its own words (the knowledge library's) says it in its reader's language.
    if (roots.config_home.empty()) return Fail(i18n::KeptEnglishError(i18n::text::kPluginConfigHomeUnavailable));
  }
  roots.state_home = detail::cleanEnvDir("KESTRUNE_STATE_HOME");
  roots.cache_home = detail::cleanEnvDir("KESTRUNE_CACHE_HOME");
  if (roots.cache_home.empty()) {
    roots.cache_home = AppDir(LookUp(&Lookups::cache_dir, "XDG_CACHE_HOME", ".cache"));
    if (roots.cache_home.empty()) return Fail(Error::New("Kestrune cache directory is unavailable"));
  }
  // Runs once the configuration home is known to be non-empty: with KESTRUNE_HOME=/c and no state
  // variable, both become /c.
  if (roots.state_home.empty()) roots.state_home = roots.config_home;
  roots.config_home = filepath::Clean(roots.config_home);
  roots.state_home = filepath::Clean(roots.state_home);
  roots.cache_home = filepath::Clean(roots.cache_home);
  return roots;
}

std::string UserConfigPath() {
  if (pinned_roots) return pinned_roots->config_path();
  Result<UserRoots> roots = ResolveUserRoots();
  return roots ? filepath::Join(roots->config_home, "config.toml") : "";
}

std::string UserCredentialsPath() {
  if (pinned_roots) return pinned_roots->credentials_path();
  return UnderStateHome(".env");
}
std::string SessionDir() {
  return UnderStateHome("sessions");
}
std::string ArchiveDir() {
  return UnderStateHome("archive");
}

std::string ProjectSessionDir(std::string_view root) {
  const std::string state = StateHome();
  const std::string_view trimmed = strings::TrimSpace(root);
  if (state.empty() || trimmed.empty()) return "";
  return filepath::Join(state, "projects", WorkspaceSlug(filepath::AbsOrAsIs(trimmed)), "sessions");
}

namespace detail {

// Member order matters: roots_ is declared first, so it is filled before the two paths read it,
// and outer_ saves the enclosing pin before the body overwrites it.
PinnedUserRoots::PinnedUserRoots(UserRoots roots)
    : roots_(std::move(roots)),
      config_path_(filepath::Join(roots_.config_home, "config.toml")),
      credentials_path_(roots_.state_home.empty() ? "" : filepath::Join(roots_.state_home, ".env")),
      outer_(pinned_roots) {
  pinned_roots = this;
}

// Pins must end in reverse order on the thread that made them, or pinned_roots could be left
// pointing at a destroyed one.
PinnedUserRoots::~PinnedUserRoots() {
  pinned_roots = outer_;
}

std::string cleanEnvDir(std::string_view name) {
  const std::string raw = Getenv(name).value_or("");
  const std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty()) return "";
  // Variables go first, so a value that itself starts with "~" still works: "${X}/k" with X set to
  // "~" becomes "~/k", then k under the home directory.
  std::string value = expandHome(ExpandVars(trimmed));
  if (!value.starts_with("/")) value = filepath::AbsOrAsIs(value);
  return filepath::Clean(value);
}

std::string expandHome(std::string value) {
  const std::string home = UserHomeDir();
  if (home.empty()) return value;
  if (value == "~") return home;
  if (value.starts_with("~/") || value.starts_with("~\\"))
    return filepath::Join(home, std::string_view(value).substr(2));
  return value;
}

bool samePath(std::string_view a, std::string_view b) {
  // Without this, two unknown paths would count as the same place.
  if (a.empty() || b.empty()) return false;
  return filepath::Clean(filepath::AbsOrAsIs(a)) == filepath::Clean(filepath::AbsOrAsIs(b));
}

bool isUserConfigPath(std::string_view path) {
  if (strings::TrimSpace(path).empty()) return false;
  const std::string user = UserConfigPath();
  if (user.empty()) return false;
  if (path == user) return true;  // the common case, without making both absolute
  // An absolute path is its own absolute form once cleaned.
  if (filepath::IsAbs(path) && filepath::IsAbs(user)) return filepath::Clean(path) == filepath::Clean(user);
  // Reached only when at least one path is relative. If either cannot be made absolute, the
  // cleaned spellings are compared as they are.
  Result<std::string> a = filepath::Abs(path);
  Result<std::string> b = filepath::Abs(user);
  if (!a || !b) return filepath::Clean(path) == filepath::Clean(user);
  return filepath::Clean(*a) == filepath::Clean(*b);
}

std::string userConfigDisplayPath() {
  const std::string path = UserConfigPath();
  if (path.empty()) return "<os-config-dir>/Kestrune/config.toml";
  const std::string home = UserHomeDir();
  if (!home.empty()) {
    Result<std::string> rel = filepath::Rel(home, path);
    // A leading ".." means the file lies outside the home directory: from /home/u,
    // /etc/kx/config.toml is "../../etc/kx/config.toml", so the full path is shown.
    if (rel && !rel->starts_with("..")) return "~/" + *rel;
  }
  return path;
}

}  // namespace detail
}  // namespace kestrune::config
