// What the tool puts right when it starts: the changes that processes which died
// half-way through an install, replace or removal left. Each name is taken under
// its lock without waiting; a name whose lock is held belongs to a live install,
// which puts its own leftovers right.
#include "base/filepath.h"
#include "base/log.h"
#include "fileutil/temp_file.h"
#include "installsource/install_tool.h"
#include "installsource/install_txn.h"
#include "pluginpkg/install_journal.h"
#include "pluginpkg/installed.h"

namespace kestrune::installsource::detail {
namespace {

void warn(const std::string& dir, const std::string& name, const Error& err) {
  if (err)
    log::Warn("install_source: recover interrupted install", {{"dir", dir}, {"name", name}, {"err", err}});
}

void recoverSkillRoot(const std::string& dir) {
  auto names = namesWithLeftovers(dir);
  if (!names) return warn(dir, "", names.error());
  for (const std::string& name : *names) {
    auto done = tryWithNameLock(dir, name, [&] { return sweepNameLeftovers(dir, name); });
    if (!done) warn(dir, name, done.error());
  }
}

void recoverPlugins(const std::string& home) {
  for (const std::string& w : pluginpkg::RecoverInterrupted(home)) log::Warn("install_source: " + w);
  // The state file's temporary files, of writes that died, are found by its name.
  const std::string state = pluginpkg::StatePath(home);
  fileutil::detail::SweepStaleTempsIn(filepath::Dir(state),
                                      fileutil::detail::StrictTempNames(filepath::Base(state)));
}

// Whether dir, links resolved, still lies inside root: a workspace's skill folder
// that a cloned repository made a link to somewhere else is left alone, since
// nothing the user asked for is being done there.
bool resolvesInside(const std::string& dir, const std::string& root) {
  auto real_dir = filepath::EvalSymlinks(dir);
  auto real_root = filepath::EvalSymlinks(root);
  if (!real_dir || !real_root) return false;
  return *real_dir == *real_root || real_dir->starts_with(*real_root + "/");
}

}  // namespace

void installSourceTool::recoverInterrupted() const {
  for (std::string_view scope : {"global", "project"}) {
    auto dir = skillInstallRoot(scope);
    if (dir && (scope == "global" || resolvesInside(*dir, root_))) recoverSkillRoot(*dir);
    // The settings files that MCP installs and skill roots are written to: the
    // temporary files of saves that died, which no live writer holds.
    const std::string config = configPath(scope);
    if (!config.empty()) {
      fileutil::detail::SweepStaleTempsIn(filepath::Dir(config),
                                          fileutil::detail::AtomicTempNames(filepath::Base(config)));
    }
  }
  if (!kestrune_home_.empty()) recoverPlugins(kestrune_home_);
}

}  // namespace kestrune::installsource::detail
