// Putting a plugin package in place so that its install root always holds a whole
// package and its record agrees with it: the new one is staged beside the root (a
// copy flushed to disk, or a link to the source), checked, journalled, and moved onto
// the root in one step, exchanged with the package it replaces, which stays at the
// staging path until the install is recorded (pluginpkg/install_journal.h). A crash
// anywhere is finished or rolled back from the journal before the next install or
// removal of that name, and whenever installed packages are loaded.
//
//   auto staged = TRY(stagePluginInstall(home, src, root, replace, "copy", check, record));
//   if (Error err = write(record)) return Join({err, staged.tx.Rollback()});
//   TRY(staged.tx.Commit());
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/install_journal.h"
#include "pluginpkg/package.h"

namespace kestrune::installsource {

// A package moved onto its install root, the one it replaced held at the staging path.
class PluginInstallTransaction {
 public:
  PluginInstallTransaction() = default;

  // Both do nothing unless active. Rollback moves the new package back and the
  // replaced one back onto the root and drops the journal; on an error it stays
  // active (and the journal finishes the install at the next recovery). Commit drops
  // the journal and removes the replaced package.
  Error Rollback();
  Error Commit();

  bool active() const { return active_; }
  // Where the replaced package lies until the commit; empty when none was replaced.
  const std::string& backup() const { return backup_; }

 private:
  friend Result<PluginInstallTransaction> activatePluginStage(const std::string& home,
                                                              const std::string& staging,
                                                              const std::string& root, bool replace,
                                                              const pluginpkg::JournaledRecord& record);
  std::string home_;
  std::string name_;
  std::string staging_;
  std::string backup_;
  bool replaced_ = false;
  bool active_ = false;
};

struct StagedPlugin {
  PluginInstallTransaction tx;
  std::vector<std::string> warnings;
  pluginpkg::Package package;  // as parsed at the staging path
};

// A path in dir named pattern followed by six random characters, free when given.
Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern);

// Journals record, then moves staging onto root (the product home's install root),
// exchanged with the package there (replace only). Nothing has moved on an error.
Result<PluginInstallTransaction> activatePluginStage(const std::string& home, const std::string& staging,
                                                     const std::string& root, bool replace,
                                                     const pluginpkg::JournaledRecord& record);

// Stages src beside root ("link" links it, else a bounded copy flushed to disk),
// parses it, runs check on what was staged, asks record for the record to journal
// and activates it; the staging path is gone again on every failure.
Result<StagedPlugin> stagePluginInstall(
    const std::string& home, const std::string& src, const std::string& root, bool replace,
    std::string_view mode, const std::function<Error(const pluginpkg::Package&)>& check,
    const std::function<pluginpkg::JournaledRecord(const pluginpkg::Package&)>& record);

}  // namespace kestrune::installsource
