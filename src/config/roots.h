// The three per-user roots and the fixed files under them. The configuration home
// holds "config.toml" and installed plugin packages; the state home holds sessions,
// archives, per-workspace data and the credentials file ".env"; the cache home holds
// what may be deleted. Each comes from an environment variable (KESTRUNE_HOME,
// KESTRUNE_STATE_HOME, KESTRUNE_CACHE_HOME) or else from the system's per-user
// folders: on Linux $XDG_CONFIG_HOME (~/.config) and $XDG_CACHE_HOME (~/.cache), each
// joined with "Kestrune"; the state home defaults to the configuration home.
//
// Nothing here creates a directory or caches a result: every call reads the
// environment anew, except on a thread inside a PinnedUserRoots scope. The path functions never fail; with
// unresolvable roots they give the empty string and the caller decides what that means.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::config {

struct UserRoots {
  std::string config_home;
  std::string state_home;
  std::string cache_home;
};

// The roots, each lexically cleaned. Fails with "Kestrune configuration directory is
// unavailable" or "Kestrune cache directory is unavailable" (the cache home is
// resolved, and can fail, even when only the configuration home is wanted).
Result<UserRoots> ResolveUserRoots();

// The system's per-user folders, replaceable (tests, other platforms). Set returns
// the lookup it replaces; an empty function puts the built-in one back.
using UserDirLookup = std::function<Result<std::string>()>;
UserDirLookup SetUserConfigDirLookup(UserDirLookup lookup);
UserDirLookup SetUserCacheDirLookup(UserDirLookup lookup);

// The user's home directory ($HOME), or "" when it is unknown.
std::string UserHomeDir();

// Fixed locations; "" when the roots cannot be resolved.
std::string UserConfigPath();       // configuration home / "config.toml"
std::string UserCredentialsPath();  // state home / ".env"
std::string SessionDir();           // state home / "sessions"
std::string ArchiveDir();           // state home / "archive"
// state home / "projects" / slug of the absolute root / "sessions"; "" also for a
// blank root.
std::string ProjectSessionDir(std::string_view root);

namespace detail {

// While one exists on this thread, ResolveUserRoots (and every path above) gives the
// roots it was made with instead of reading the environment again. A settings load
// asks for the roots dozens of times; pinning them once makes that cheap and lets the
// whole load see one set of roots. Scopes nest; not for use across threads.
class PinnedUserRoots {
 public:
  explicit PinnedUserRoots(UserRoots roots);
  ~PinnedUserRoots();
  PinnedUserRoots(const PinnedUserRoots&) = delete;
  PinnedUserRoots& operator=(const PinnedUserRoots&) = delete;

  const UserRoots& roots() const { return roots_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& credentials_path() const { return credentials_path_; }

 private:
  UserRoots roots_;
  std::string config_path_;       // UserConfigPath()
  std::string credentials_path_;  // UserCredentialsPath()
  const PinnedUserRoots* outer_;
};

// The cleaned, absolute directory an environment variable names, or "" when it is
// unset or blank: references expanded, "~" and "~/" taken as the home directory, a
// relative path made absolute against the working directory.
std::string cleanEnvDir(std::string_view name);

// "~" as the home directory, "~/x" and "~\x" joined to it; unchanged when the home
// directory is unknown.
std::string expandHome(std::string value);

// Whether both are non-empty and name the same place once made absolute and cleaned.
bool samePath(std::string_view a, std::string_view b);

// Whether path names the user file.
bool isUserConfigPath(std::string_view path);

// The user file as people see it: "~/..." under the home directory, else its full
// path, or "<os-config-dir>/Kestrune/config.toml" when it has none.
std::string userConfigDisplayPath();

}  // namespace detail
}  // namespace kestrune::config
