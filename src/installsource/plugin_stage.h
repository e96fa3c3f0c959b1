// Putting a plugin package in place so that its install root always holds a whole
// package and its record agrees with it: the new one is staged beside the root (a
// copy flushed to disk, or a link to the source), checked, and a journal beside the
// root (".<name>.intent") is written naming the staging path, the backup and the
// record to write; then the previous package is renamed aside, the staged one onto
// the root, the record written, the journal removed and the backup deleted. A
// removal journals itself the same way before it drops the record and renames the
// package aside. Whatever a crash interrupted is finished or rolled back, from the
// journal, before the next install or removal of that name and when the tool starts:
// an install whose staging path still exists is rolled back, one whose staged
// package reached the root is finished; a removal is always finished.
//
//   auto staged = TRY(stagePluginInstall(src, root, replace, "copy", check, record));
//   if (Error err = write(record)) return Join({err, staged.tx.Rollback()});
//   TRY(staged.tx.Commit());
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/package.h"

namespace kestrune::installsource {

// What an install records once its package stands at the root.
struct PluginRecord {
  std::string home;  // the product home whose state file holds it
  std::string name;
  std::string source;
  std::string root;
  std::string version;
  std::string description;
  std::string manifest_kind;
};

// A package moved onto its install root, the previous one held as the backup.
class PluginInstallTransaction {
 public:
  PluginInstallTransaction() = default;
  PluginInstallTransaction(std::string target, std::string staging)
      : target_(std::move(target)), staging_(std::move(staging)) {}

  // Both do nothing unless active. Rollback moves the new package back to its
  // staging path, the backup back onto the root, and drops the journal; on an error
  // it stays active (and the journal finishes the install at the next recovery).
  // Commit drops the journal and removes the backup.
  Error Rollback();
  Error Commit();

  bool active() const { return active_; }
  const std::string& backup() const { return backup_; }

 private:
  friend Result<PluginInstallTransaction> activatePluginStage(const std::string& staging,
                                                              const std::string& root, bool replace,
                                                              const PluginRecord* record);
  std::string target_;
  std::string staging_;
  std::string backup_;
  bool journaled_ = false;
  bool active_ = false;
};

struct StagedPlugin {
  PluginInstallTransaction tx;
  std::vector<std::string> warnings;
  pluginpkg::Package package;  // as parsed at the staging path
};

// A path in dir named pattern followed by six random characters, free when given.
Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern);

// Moves staging onto root, an existing root (replace only) aside first. With a
// record, the journal that lets a crash be finished or rolled back is written
// before anything moves.
Result<PluginInstallTransaction> activatePluginStage(const std::string& staging, const std::string& root,
                                                     bool replace, const PluginRecord* record = nullptr);

// Stages src beside root ("link" links it, else a bounded copy flushed to disk),
// parses it, runs check on what was staged, asks record (when given) for the record
// to journal and activates it; the staging path is gone again on every failure.
Result<StagedPlugin> stagePluginInstall(
    const std::string& src, const std::string& root, bool replace, std::string_view mode,
    const std::function<Error(const pluginpkg::Package&)>& check,
    const std::function<PluginRecord(const pluginpkg::Package&)>& record = {});

// Journals the removal of root's package: its record, and folders, the folders or
// links inside the plugins folder that go with it; a crash after this is finished
// by the next recovery.
Error journalPluginRemoval(const std::string& root, const std::vector<std::string>& folders);
// Drops a removal's journal once the removal is whole.
Error clearPluginJournal(const std::string& root);

// Finishes or rolls back what an interrupted install or removal of root's name left
// (from its journal), restores a missing root from the newest backup of an older
// install that kept no journal, then removes the staging paths and backups left
// behind. home is the product home whose state file holds the records.
Error recoverPluginRoot(const std::string& home, const std::string& root);

namespace detail {
// Runs at each named step of an install ("staged", "journal", "backup", "activate",
// "record", "commit") or removal ("remove-journal", "remove-record", "remove-folder"), before it; an error
// stands for that step's failure. For tests that fail or end the process at a step; an empty function removes
// it.
void setPluginStepHook(std::function<Error(std::string_view step)> hook);
Error pluginStep(std::string_view step);
}  // namespace detail

}  // namespace kestrune::installsource
