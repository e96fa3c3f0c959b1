/*
 * Keeps the list of installed plugin packages in one state file under the home, and loads the
 * packages that list names. Changes go through changeState, which reads, edits and writes the file
 * under one lock, while plain lookups read it without locking. LoadInstalled runs crash recovery
 * before it reads the list. Recovery calls Upsert and Remove while holding a name's lock, so the
 * order is name lock first, state lock second; starting a recovery from inside a state change
 * would reverse it.
 */
#include "pluginpkg/installed.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/install_journal.h"
#include "pluginpkg/state_codec.h"

namespace kestrune::pluginpkg {
namespace {

using WriteFn = std::function<Error(const std::string& path, std::string_view data)>;

// mu guards write. An empty write means that the real file write is used.
struct WriteSeam {
  std::mutex mu;
  WriteFn write;
};

// A function-local static is built on first use, and the language makes that safe between threads.
WriteSeam& seam() {
  static WriteSeam s;
  return s;
}

Error writeStateFile(const std::string& path, std::string_view data) {
  // The function is copied under the mutex and called after it is released, so a replacement may
  // itself call setStateWriteSeam without deadlock.
  WriteFn write;
  {
    std::lock_guard lock(seam().mu);
    write = seam().write;
  }
  if (write) return write(path, data);
  return fileutil::AtomicWriteFileStrict(path, data, 0600);
}

// The sort is stable, so records with equal names keep their order from the file.
void sortByName(std::vector<InstalledPlugin>& plugins) {
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.name < b.name; });
}

Error makeHome(const std::string& home) {
  TRY(fileutil::MkdirAllPath(home, 0700));
  // The mode given to mkdir is cut by the umask and does not affect a folder that exists. This
  // brings a home that was 0755 to 0700 as well.
  if (::chmod(home.c_str(), 0700) != 0) return fileutil::PathError("chmod", home, errno);
  return {};
}

// Reads, changes and writes the state while holding its write lock, so a change made
// by another process between the read and the write cannot be lost.
Error changeState(std::string_view home, const std::function<Result<bool>(State&)>& change) {
  return config::WithFileWriteLock(StatePath(home), [&]() -> Error {
    State state = TRY(LoadState(home));
    // A change that returns false or fails leaves the file unwritten.
    const bool write = TRY(change(state));
    return write ? SaveState(home, std::move(state)) : Error();
  });
}

// The iterator points into state.plugins and is no longer valid once a record is added or erased.
std::vector<InstalledPlugin>::iterator findName(State& state, std::string_view name) {
  return std::find_if(state.plugins.begin(), state.plugins.end(),
                      [name](const InstalledPlugin& p) { return p.name == name; });
}

}  // namespace

std::string StatePath(std::string_view home) {
  return filepath::Join(home, "plugin-packages.json");
}

std::string PluginsDir(std::string_view home) {
  return filepath::Join(home, "plugins");
}

std::string InstallRoot(std::string_view home, std::string_view name) {
  return filepath::Join(PluginsDir(home), name);
}

Result<State> LoadState(std::string_view home) {
  Result<std::string> data = pathaudit::ReadFile(StatePath(home));
  if (!data) {
    // Only a missing file means an empty list. If other read errors did too, the next change would
    // write that empty list over the real one.
    if (fileutil::IsNotExist(data.error())) return State{};
    return Fail(data.error());
  }
  State state = TRY(detail::decodeState(*data));
  if (state.version == 0) state.version = 1;
  sortByName(state.plugins);
  return state;
}

// Takes no lock. Code that saves what it loaded earlier should go through changeState, or it can
// overwrite a change made in between. The state is taken by value because it is sorted here.
Error SaveState(std::string_view home, State state) {
  if (state.version == 0) state.version = 1;
  sortByName(state.plugins);
  TRY(makeHome(std::string(home)));
  return writeStateFile(StatePath(home), detail::encodeState(state));
}

// Replaces the whole record, enabled included: a disabled package upserted with true is enabled
// again.
Error Upsert(std::string_view home, std::string_view name, std::string_view source, std::string_view root,
             std::string_view version, std::string_view description, std::string_view manifest_kind,
             bool enabled) {
  if (!IsValidName(name)) return Errorf("invalid plugin name %q", name);
  const InstalledPlugin record{std::string(name),
                               std::string(source),
                               std::string(root),
                               std::string(version),
                               std::string(description),
                               std::string(manifest_kind),
                               enabled};
  return changeState(home, [&](State& state) -> Result<bool> {
    auto it = findName(state, name);
    if (it != state.plugins.end()) {
      *it = record;
    } else {
      state.plugins.push_back(record);
    }
    return true;
  });
}

// Remove and SetEnabled look before they lock, so a name that no record has leaves
// even a missing home untouched; the change itself looks again under the lock.
Result<FoundPlugin> Remove(std::string_view home, std::string_view name) {
  if (!TRY(FindInstalled(home, name)).found) return FoundPlugin{};
  FoundPlugin removed;
  Error err = changeState(home, [&](State& state) -> Result<bool> {
    auto it = findName(state, name);
    // The record was there at the first look but went before the lock was taken. Nothing is
    // written, and the caller gets the same not-found result as for an unknown name.
    if (it == state.plugins.end()) return false;
    // Copied out before the erase, which destroys the element.
    removed = {*it, true};
    state.plugins.erase(it);
    return true;
  });
  if (err) return Fail(err);
  return removed;
}

Error SetEnabled(std::string_view home, std::string_view name, bool enabled) {
  // The plugins page switches a package another window may have removed since it
  // listed it: a person reads the refusal.
  if (!TRY(FindInstalled(home, name)).found) return i18n::SayError(i18n::text::kPluginNotInstalledFmt, name);
  return changeState(home, [&](State& state) -> Result<bool> {
    auto it = findName(state, name);
    // Unlike in Remove, a record that went in the meantime is an error here, as there is nothing
    // left to switch.
    if (it == state.plugins.end()) return Fail(i18n::SayError(i18n::text::kPluginNotInstalledFmt, name));
    it->enabled = enabled;
    return true;
  });
}

// Disabled packages are listed too.
Result<std::vector<std::string>> InstalledNames(std::string_view home) {
  const State state = TRY(LoadState(home));
  std::vector<std::string> names;
  for (const InstalledPlugin& p : state.plugins) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<FoundPlugin> FindInstalled(std::string_view home, std::string_view name) {
  State state = TRY(LoadState(home));
  auto it = findName(state, name);
  if (it == state.plugins.end()) return FoundPlugin{};
  // The record is copied, because state ends with this function.
  return FoundPlugin{*it, true};
}

LoadedPackages LoadInstalled(std::string_view home) {
  LoadedPackages out;
  // What an install or removal that died half-way left is put right first, so the
  // records read below agree with the folders.
  out.warnings = RecoverInterrupted(home);
  Result<State> state = LoadState(home);
  if (!state) {
    out.warnings.push_back(state.error().Text());
    // Without the list nothing can be loaded, but the warnings from recovery are still returned.
    return out;
  }
  for (const InstalledPlugin& record : state->plugins) {
    // Skipped before the folder is read, so a broken package that is disabled gives no warning.
    if (!record.enabled) continue;
    Result<Parsed> parsed = ParseDir(ResolveRoot(home, record.root));
    // A package that does not parse costs one warning and the others still load.
    if (!parsed) {
      out.warnings.push_back(Sprintf("%s: %v", record.name, parsed.error()));
      continue;
    }
    out.packages.push_back({record, std::move(parsed->package), std::move(parsed->warnings)});
  }
  std::stable_sort(out.packages.begin(), out.packages.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) {
                     return a.installed.name < b.installed.name;
                   });
  return out;
}

// With home "/h", "plugins/fmt" becomes "/h/plugins/fmt", while "/opt/fmt" stays as it is.
std::string ResolveRoot(std::string_view home, std::string_view root) {
  if (filepath::IsAbs(root)) return filepath::Clean(root);
  return filepath::Join(home, filepath::Clean(root));
}

// The reverse of ResolveRoot. With home "/h", "/h/plugins/fmt" becomes "plugins/fmt". "/opt/fmt"
// would be "../opt/fmt", so its full path is kept, as is that of the home itself.
std::string RelativeRoot(std::string_view home, std::string_view dir) {
  Result<std::string> rel = filepath::Rel(home, dir);
  if (rel && *rel != "." && *rel != ".." && !strings::HasPrefix(*rel, "../")) return *rel;
  return filepath::Clean(dir);
}

namespace detail {

// Replaces the writer for the whole process until the next call; an empty function brings the real
// write back.
void setStateWriteSeam(std::function<Error(const std::string& path, std::string_view data)> write) {
  std::lock_guard lock(seam().mu);
  seam().write = std::move(write);
}

}  // namespace detail
}  // namespace kestrune::pluginpkg
