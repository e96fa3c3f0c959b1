// The user's list of installed plugin packages: the state file "plugin-packages.json"
// in the configuration home, one record per package saying where it lies and whether
// sessions use it. Every operation reads the file afresh; a change reads, edits and
// replaces the whole file atomically under the file's write lock, so readers see the
// old or the new list and two changers never lose each other's record.
//
//   TRY(Upsert(home, "fmt", source, RelativeRoot(home, dir), "1.0", "", "kestrune", true));
//   for (const InstalledPackage& p : LoadInstalled(home).packages) Use(p.package);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/package.h"

namespace kestrune::pluginpkg {

struct InstalledPlugin {
  std::string name;
  std::string source;
  std::string root;  // relative to the home when inside it, else absolute
  std::string version;
  std::string description;
  std::string manifest_kind;
  bool enabled = false;
};

struct State {
  int64_t version = 1;
  std::vector<InstalledPlugin> plugins;  // sorted by name
};

struct InstalledPackage {
  InstalledPlugin installed;
  Package package;
  std::vector<std::string> warnings;  // the parse's
};

struct LoadedPackages {
  std::vector<InstalledPackage> packages;
  std::vector<std::string> warnings;
};

struct FoundPlugin {
  InstalledPlugin plugin;
  bool found = false;
};

std::string StatePath(std::string_view home);
std::string PluginsDir(std::string_view home);
std::string InstallRoot(std::string_view home, std::string_view name);

// No file reads as version 1 and no records; a version of 0 reads as 1.
Result<State> LoadState(std::string_view home);
// Makes the home (0700, also when it existed) and writes the file strictly, 0600.
Error SaveState(std::string_view home, State state);

// Fails with "invalid plugin name %q" before touching anything. An existing record
// of exactly this name has every field replaced.
Error Upsert(std::string_view home, std::string_view name, std::string_view source, std::string_view root,
             std::string_view version, std::string_view description, std::string_view manifest_kind,
             bool enabled);
// Without a matching record nothing is written and there is no error. The package
// directory is left alone.
Result<FoundPlugin> Remove(std::string_view home, std::string_view name);
// "plugin %q is not installed" when no record has the name.
Error SetEnabled(std::string_view home, std::string_view name, bool enabled);

Result<std::vector<std::string>> InstalledNames(std::string_view home);
Result<FoundPlugin> FindInstalled(std::string_view home, std::string_view name);

// The enabled packages parsed, by name; a state file that cannot be read gives one
// warning, a package that does not parse one warning "<name>: <error>". Installs and
// removals that died half-way (install_journal.h) are finished or rolled back first
// for every name no live install holds; what fails there is a warning too.
LoadedPackages LoadInstalled(std::string_view home);

// An absolute root cleaned; any other joined onto the home.
std::string ResolveRoot(std::string_view home, std::string_view root);
// The directory relative to the home when it lies strictly inside, else cleaned.
std::string RelativeRoot(std::string_view home, std::string_view dir);

namespace detail {
// Replaces the strict write of the state file, for tests of failed writes; an empty
// function restores it.
void setStateWriteSeam(std::function<Error(const std::string& path, std::string_view data)> write);
}  // namespace detail

}  // namespace kestrune::pluginpkg
