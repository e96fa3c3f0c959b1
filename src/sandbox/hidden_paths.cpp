/*
 * Turns the forbidden paths into bwrap options in two stages. CheckedHiddenPaths settles which
 * paths exist and refuses the launch when one cannot be relied on; PinOptions and HideOptions then
 * build mounts from its result. bwrap applies options in order, so the pins must come before the
 * hides: a folder bound later would cover the mount that hides a path inside it.
 */
#include "sandbox/hidden_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "sandbox/profile.h"
#include "sandbox/secrets.h"
#include "sandbox/write_roots.h"

namespace kestrune::sandbox {
namespace {

enum class Kind { kMissing, kDir, kOther };

Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kOther;
}

bool insideAny(const std::vector<std::string>& dirs, const std::string& path) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) { return Within(dir, path); });
}

// The hidden paths inside writable folders that some launch of this process found.
std::mutex seen_mu;
// Guarded by seen_mu. Entries are added and not removed, so a path once recorded must exist at
// each later launch that lists it.
std::set<std::string>& seenInsideWritable() {
  static std::set<std::string> seen;
  return seen;
}

}  // namespace

Result<std::vector<std::string>> CheckedHiddenPaths(const Confinement& settings,
                                                    const std::vector<std::string>& writable) {
  std::vector<std::string> configured = settings.forbid_read_roots;
  for (auto& secret : AppSecretPaths()) configured.push_back(std::move(secret));
  std::vector<std::string> out;
  for (const auto& path : configured) {
    if (path.empty()) continue;
    // Has to see the path as configured: AppendResolved below replaces it by its target, and the
    // links on the way no longer show.
    if (auto link = PlantableLink(path, writable)) {
      return Fail(
          Errorf("sandbox forbidden path %s resolves through a link inside a writable folder (%s); a "
                 "confined command "
                 "may have planted it, so no command runs: configure the path by its real location",
                 path, *link));
    }
    AppendResolved(out, path);
  }
  std::lock_guard lock(seen_mu);
  std::set<std::string>& seen = seenInsideWritable();
  std::vector<std::string> present;
  for (const auto& path : out) {
    const bool missing = kindOf(path) == Kind::kMissing;
    if (missing && seen.contains(path)) {
      return Fail(Errorf(
          "sandbox forbidden path %s was hidden at an earlier launch and is gone; a command may have moved "
          "it "
          "where it is not hidden, so no command runs: put it back, or remove it from the forbidden paths",
          path));
    }
    // Not seen before either, so its absence is no sign of a move, and there is nothing to hide
    // yet.
    if (missing) continue;
    if (insideAny(writable, path)) seen.insert(path);
    present.push_back(path);
  }
  return present;
}

std::vector<std::string> PinOptions(const std::vector<std::string>& hidden,
                                    const std::vector<std::string>& writable) {
  std::vector<std::string> out;
  std::set<std::string> pinned;
  for (const auto& path : hidden) {
    for (const auto& root : writable) {
      if (root == path || !Within(root, path)) continue;
      std::vector<std::string> chain;
      for (std::string dir = filepath::Dir(path); dir != root && Within(root, dir); dir = filepath::Dir(dir))
        chain.push_back(dir);
      // The walk up collected the innermost folder first. For the hidden path /w/a/b/key and the
      // root /w it holds /w/a/b, /w/a, and is read backwards so that /w/a is bound first; bound
      // second, it would cover the mount on /w/a/b.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (pinned.insert(*it).second) out.insert(out.end(), {"--bind", *it, *it});
      }
    }
  }
  return out;
}

std::vector<std::string> HideOptions(const std::vector<std::string>& hidden) {
  std::vector<std::string> out;
  for (const auto& path : hidden) {
    if (kindOf(path) == Kind::kDir) {
      // The remount comes second because it acts on the tmpfs just mounted: the folder looks empty
      // and takes no new files.
      out.insert(out.end(), {"--tmpfs", path, "--remount-ro", path});
    } else {
      out.insert(out.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  return out;
}

}  // namespace kestrune::sandbox
