// Putting a plugin package in place so that its install root always holds a whole
// package: the new one is staged beside the root (a copy, or a link to the source),
// checked, then renamed onto the root, the previous package renamed aside first and
// kept until the install is recorded. Leftovers of an install that died half-way are
// put right before the next install or removal of that name.
//
//   auto staged = TRY(stagePluginInstall(src, root, replace, "copy", check));
//   if (Error err = record()) return Join({err, staged.tx.Rollback()});
//   TRY(staged.tx.Commit());
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/package.h"

namespace kestrune::installsource {

// A package moved onto its install root, the previous one held as the backup.
class PluginInstallTransaction {
 public:
  PluginInstallTransaction() = default;
  explicit PluginInstallTransaction(std::string target) : target_(std::move(target)) {}

  // Both do nothing unless active. Rollback removes the new package and moves the
  // backup back; on an error it stays active. Commit removes the backup.
  Error Rollback();
  Error Commit();

  bool active() const { return active_; }
  const std::string& backup() const { return backup_; }

 private:
  friend Result<PluginInstallTransaction> activatePluginStage(const std::string& staging,
                                                              const std::string& root, bool replace);
  std::string target_;
  std::string backup_;
  bool active_ = false;
};

struct StagedPlugin {
  PluginInstallTransaction tx;
  std::vector<std::string> warnings;
  pluginpkg::Package package;  // as parsed at the staging path
};

// A path in dir named pattern followed by six random characters, free when given.
Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern);

// Moves staging onto root, an existing root (replace only) aside first.
Result<PluginInstallTransaction> activatePluginStage(const std::string& staging, const std::string& root,
                                                     bool replace);

// Stages src beside root ("link" links it, else a bounded copy), parses it, runs
// check on what was staged and activates it; the staging path is gone again on
// every failure.
Result<StagedPlugin> stagePluginInstall(const std::string& src, const std::string& root, bool replace,
                                        std::string_view mode,
                                        const std::function<Error(const pluginpkg::Package&)>& check);

// Restores a missing root from the newest of its backups, then removes the staging
// paths and backups an interrupted install of that name left behind.
Error recoverPluginRoot(const std::string& root);

namespace detail {
// Runs at each named step of an install ("staged", "backup", "activate", "record",
// "commit"), before it; an error stands for that step's failure. For tests that
// fail or end the process at a step; an empty function removes it.
void setPluginStepHook(std::function<Error(std::string_view step)> hook);
Error pluginStep(std::string_view step);
}  // namespace detail

}  // namespace kestrune::installsource
