/*
 * Carries a plugin install from source to install root, and gives the caller a transaction to
 * close it with. stagePluginInstall fills a staging path beside the root, parses and checks what
 * landed there, then hands over to activatePluginStage, which writes the journal before anything
 * moves. After the move the staging path holds the replaced package, if there was one. The caller
 * then writes its own record and ends with Commit, or with Rollback if that write failed.
 */
#include "installsource/plugin_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "i18n/shown.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_fs.h"
#include "installsource/install_txn.h"

namespace kestrune::installsource {
namespace {

Error existsError(const std::string& root) {
  return newErr(kErrTargetExists, i18n::KeptEnglishError(i18n::text::kInstallPluginExistsFmt, root));
}

}  // namespace

// The fields change only after RollBackInstall succeeds, so a failed call can be repeated with the
// same names and flags.
Error PluginInstallTransaction::Rollback() {
  if (!active_) return {};
  TRY(pluginpkg::RollBackInstall(home_, name_, staging_, replaced_));
  backup_.clear();
  active_ = false;
  return {};
}

// The transaction goes inactive before the steps that can fail. Once Commit has been called, a
// later Rollback does nothing, even if Commit returned an error.
Error PluginInstallTransaction::Commit() {
  if (!active_) return {};
  active_ = false;
  backup_.clear();
  TRY(detail::installStep("commit"));
  return pluginpkg::CommitInstall(home_, name_, staging_);
}

// mkstemp replaces the six X characters in place and creates an empty file. That file is removed
// again, because the caller wants an unused name and not a file. Closing and unlinking are both
// tried, and their errors are joined.
Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern) {
  std::string path = filepath::Join(dir, pattern + "XXXXXX");
  const int fd = mkstemp(path.data());
  if (fd < 0) return Fail(fileutil::PathError("mkstemp", path, errno));
  Error closed = close(fd) == 0 ? Error() : fileutil::PathError("close", path, errno);
  Error removed = unlink(path.c_str()) == 0 ? Error() : fileutil::PathError("remove", path, errno);
  if (Error err = Join({closed, removed})) return Fail(err);
  return path;
}

Result<PluginInstallTransaction> activatePluginStage(const std::string& home, const std::string& staging,
                                                     const std::string& root, bool replace,
                                                     const pluginpkg::JournaledRecord& record) {
  PluginInstallTransaction tx;
  tx.home_ = home;
  tx.name_ = filepath::Base(root);
  tx.staging_ = staging;
  // Looked up again here although stagePluginInstall has already asked, since the root may have
  // been filled while the package was being copied. The answer also tells ActivateStaged, and
  // later Rollback, whether there is an old package to deal with.
  tx.replaced_ = TRY(occupied(root));
  if (tx.replaced_ && !replace) return Fail(existsError(root));
  TRY(detail::installStep("journal"));
  TRY(pluginpkg::JournalInstall(home, tx.name_, staging, record));
  // From here a journal exists, so errors are collected in err instead of returned at once, and
  // the branch below clears the journal first.
  Error err = detail::installStep("backup");
  if (!err) err = detail::installStep("activate");
  if (!err) err = pluginpkg::ActivateStaged(staging, root, tx.replaced_);
  if (err) {
    // Nothing moved: the journal would only roll back.
    if (Error clear = pluginpkg::ClearJournal(home, tx.name_)) return Fail(Join({err, clear}));
    return Fail(err);
  }
  tx.active_ = true;
  if (tx.replaced_) tx.backup_ = staging;
  return tx;
}

Result<StagedPlugin> stagePluginInstall(
    const std::string& home, const std::string& src, const std::string& root, bool replace,
    std::string_view mode, const std::function<Error(const pluginpkg::Package&)>& check,
    const std::function<pluginpkg::JournaledRecord(const pluginpkg::Package&)>& record) {
  // Refuses early, before any folder is made or anything is copied.
  if (TRY(occupied(root)) && !replace) return Fail(existsError(root));
  const std::string dir = filepath::Dir(root);
  TRY(fileutil::MkdirAllPath(dir, 0700));
  // Sets the mode even when the folder was already there with another one.
  if (chmod(dir.c_str(), 0700) != 0) return Fail(fileutil::PathError("chmod", dir, errno));
  const std::string staging =
      TRY(fileutil::ReserveSibling(dir, filepath::Base(root), pluginpkg::kStagingSibling));
  Error err = mode == "link" ? makeSymlink(src, staging) : copyDir(src, staging);
  // The bounded copy flushed each file as it wrote it; their folders remain.
  if (!err && mode != "link") err = fileutil::SyncTree(staging, false);
  if (!err) err = detail::installStep("staged");
  std::optional<pluginpkg::Parsed> parsed;
  if (!err) {
    // The staged tree is parsed, not src, so check and record judge the content that will be moved
    // onto the root.
    if (auto p = pluginpkg::ParseDir(staging)) {
      parsed = std::move(*p);
    } else {
      err = newErr(kErrInvalidManifest,
                   i18n::KeptEnglishError(i18n::text::kInstallStagedInvalidFmt, p.error()));
    }
  }
  // An empty check is skipped, but record is called without such a test and must be callable.
  // parsed holds a value whenever err is empty.
  if (!err && check) err = check(parsed->package);
  if (!err) {
    auto tx = activatePluginStage(home, staging, root, replace, record(parsed->package));
    if (tx) return StagedPlugin{std::move(*tx), std::move(parsed->warnings), std::move(parsed->package)};
    err = tx.error();
  }
  (void)removeTree(staging);
  // The error that stopped the install is returned; the result of removing the staging path is
  // dropped so that it cannot hide it.
  return Fail(err);
}

}  // namespace kestrune::installsource
