#include "installsource/plugin_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_fs.h"
#include "installsource/install_txn.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/installed.h"

namespace kestrune::installsource {
namespace {

std::function<Error(std::string_view)>& stepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

Error existsError(const std::string& root) {
  return newErr(kErrTargetExists,
                Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
}

std::string journalPath(const std::string& root) {
  return filepath::Join(filepath::Dir(root), "." + filepath::Base(root) + ".intent");
}

Error writeJournal(const std::string& root, const Json& journal) {
  TRY(detail::pluginStep(journal.value("op", "") == "remove" ? "remove-journal" : "journal"));
  return fileutil::AtomicWriteFileStrict(journalPath(root), TRY(Marshal(journal)), 0600);
}

// Whether path is a sibling of root that a change of root's name reserved as what.
bool ownSibling(const std::string& root, const std::string& path, std::string_view what) {
  return filepath::Dir(path) == filepath::Dir(root) &&
         leftoverOwner(filepath::Base(path), what) == filepath::Base(root);
}

// Whether path lies inside the plugins folder that holds root (root itself included).
bool insidePlugins(const std::string& root, const std::string& path) {
  auto rel = filepath::Rel(filepath::Dir(root), path);
  return rel && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

// Undoes an install that has not been recorded: the new package (when it reached
// the root) back to its staging path, the previous one back onto the root, the
// journal dropped, the staged package deleted. Each step leaves a state the journal
// still rolls back, so a crash in between is undone by the next recovery.
Error rollBackInstall(const std::string& root, const std::string& staging, const std::string& backup) {
  if (!TRY(occupied(staging)) && TRY(occupied(root))) TRY(moveIntoPlace(root, staging));
  if (!backup.empty() && TRY(occupied(backup)) && !TRY(occupied(root))) TRY(moveIntoPlace(backup, root));
  TRY(clearPluginJournal(root));
  return removeTree(staging);
}

Error writeRecord(const std::string& home, const Json& r) {
  return pluginpkg::Upsert(home, r.value("name", ""), r.value("source", ""), r.value("root", ""),
                           r.value("version", ""), r.value("description", ""), r.value("manifestKind", ""),
                           true);
}

Json recordJson(const PluginRecord& r) {
  return Json{{"name", r.name},       {"source", r.source},           {"root", r.root},
              {"version", r.version}, {"description", r.description}, {"manifestKind", r.manifest_kind}};
}

// Finishes or rolls back the change a journal describes.
Error replayJournal(const std::string& home, const std::string& root, const Json& j) {
  const std::string name = filepath::Base(root);
  if (j.value("op", "") == "remove") {
    TRY(pluginpkg::Remove(home, name));
    if (j.contains("folders") && j["folders"].is_array()) {
      for (const Json& f : j["folders"]) {
        if (f.is_string() && insidePlugins(root, f.get<std::string>()))
          TRY(removeAtomically(f.get<std::string>(), name));
      }
    }
    return clearPluginJournal(root);
  }
  const std::string staging = j.value("staging", "");
  std::string backup = j.value("backup", "");
  if (!ownSibling(root, staging, kStaging)) return clearPluginJournal(root);  // not one of ours
  if (!backup.empty() && !ownSibling(root, backup, kBackup)) backup.clear();
  // The staged package still at its staging path never reached the root.
  if (TRY(occupied(staging))) return rollBackInstall(root, staging, backup);
  if (!TRY(occupied(root))) return rollBackInstall(root, staging, backup);
  const Json record = j.contains("record") && j["record"].is_object() ? j["record"] : Json::object();
  if (record.value("name", "") == name) TRY(writeRecord(home, record));
  TRY(clearPluginJournal(root));
  return backup.empty() ? Error() : removeTree(backup);
}

Error replayJournalIfAny(const std::string& home, const std::string& root) {
  const std::string path = journalPath(root);
  auto text = pathaudit::ReadFile(path);
  if (!text) return fileutil::IsNotExist(text.error()) ? Error() : text.error();
  auto j = ParseJson(*text);
  // A journal that never got its content is from a write that died before rename:
  // the strict write leaves only a temporary file then, so a torn one is not ours.
  if (!j || !j->is_object()) return clearPluginJournal(root);
  return replayJournal(home, root, *j);
}

// The previous package a journal-less install of an older build may have left.
Error restoreOrphanBackup(const std::string& root, const std::vector<std::string>& backups) {
  if (backups.empty() || TRY(occupied(root))) return {};
  // The backup renamed last is the package that stood at the root last.
  std::string newest;
  struct timespec newest_time {};
  for (const std::string& b : backups) {
    struct stat st;
    if (lstat(b.c_str(), &st) != 0) continue;
    if (newest.empty() || st.st_ctim.tv_sec > newest_time.tv_sec ||
        (st.st_ctim.tv_sec == newest_time.tv_sec && st.st_ctim.tv_nsec > newest_time.tv_nsec)) {
      newest = b;
      newest_time = st.st_ctim;
    }
  }
  return newest.empty() ? Error() : moveIntoPlace(newest, root);
}

}  // namespace

namespace detail {

void setPluginStepHook(std::function<Error(std::string_view step)> hook) {
  stepHook() = std::move(hook);
}

Error pluginStep(std::string_view step) {
  return stepHook() ? stepHook()(step) : Error();
}

}  // namespace detail

Error PluginInstallTransaction::Rollback() {
  if (!active_) return {};
  TRY(rollBackInstall(target_, staging_, backup_));
  backup_.clear();
  active_ = false;
  return {};
}

Error PluginInstallTransaction::Commit() {
  if (!active_) return {};
  active_ = false;
  if (journaled_) TRY(clearPluginJournal(target_));
  if (backup_.empty()) return {};
  const std::string backup = std::exchange(backup_, "");
  TRY(detail::pluginStep("commit"));
  return removeTree(backup);
}

Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern) {
  std::string path = filepath::Join(dir, pattern + "XXXXXX");
  const int fd = mkstemp(path.data());
  if (fd < 0) return Fail(fileutil::PathError("mkstemp", path, errno));
  Error closed = close(fd) == 0 ? Error() : fileutil::PathError("close", path, errno);
  Error removed = unlink(path.c_str()) == 0 ? Error() : fileutil::PathError("remove", path, errno);
  if (Error err = Join({closed, removed})) return Fail(err);
  return path;
}

Result<PluginInstallTransaction> activatePluginStage(const std::string& staging, const std::string& root,
                                                     bool replace, const PluginRecord* record) {
  PluginInstallTransaction tx(root, staging);
  const std::string name = filepath::Base(root);
  if (TRY(occupied(root))) {
    if (!replace) return Fail(existsError(root));
    tx.backup_ = TRY(reserveSibling(filepath::Dir(root), name, kBackup));
  }
  if (record) {
    TRY(writeJournal(root, Json{{"op", "install"},
                                {"staging", staging},
                                {"backup", tx.backup_},
                                {"record", recordJson(*record)}}));
    tx.journaled_ = true;
  }
  Error err;
  if (!tx.backup_.empty()) {
    err = detail::pluginStep("backup");
    if (!err) err = moveIntoPlace(root, tx.backup_);
  }
  if (!err) err = detail::pluginStep("activate");
  if (!err) err = moveIntoPlace(staging, root);
  if (!err) {
    tx.active_ = true;
    return tx;
  }
  if (!tx.backup_.empty() && !occupied(root).value_or(true)) {
    if (Error restore = moveIntoPlace(tx.backup_, root)) {
      return Fail(Join({err, Errorf("restore prior plugin after activation failure: %w", restore)}));
    }
  }
  if (tx.journaled_) {
    if (Error clear = clearPluginJournal(root)) return Fail(Join({err, clear}));
  }
  return Fail(err);
}

Result<StagedPlugin> stagePluginInstall(
    const std::string& src, const std::string& root, bool replace, std::string_view mode,
    const std::function<Error(const pluginpkg::Package&)>& check,
    const std::function<PluginRecord(const pluginpkg::Package&)>& record) {
  if (TRY(occupied(root)) && !replace) return Fail(existsError(root));
  const std::string dir = filepath::Dir(root);
  TRY(fileutil::MkdirAllPath(dir, 0700));
  if (chmod(dir.c_str(), 0700) != 0) return Fail(fileutil::PathError("chmod", dir, errno));
  const std::string staging = TRY(reserveSibling(dir, filepath::Base(root), kStaging));
  Error err = mode == "link" ? makeSymlink(src, staging) : copyDir(src, staging);
  if (!err && mode != "link") err = syncTree(staging);
  if (!err) err = detail::pluginStep("staged");
  std::optional<pluginpkg::Parsed> parsed;
  if (!err) {
    if (auto p = pluginpkg::ParseDir(staging)) {
      parsed = std::move(*p);
    } else {
      err = newErr(kErrInvalidManifest, Sprintf("staged plugin package is invalid: %v", p.error()));
    }
  }
  if (!err && check) err = check(parsed->package);
  if (!err) {
    std::optional<PluginRecord> journaled;
    if (record) journaled = record(parsed->package);
    auto tx = activatePluginStage(staging, root, replace, journaled ? &*journaled : nullptr);
    if (tx) return StagedPlugin{std::move(*tx), std::move(parsed->warnings), std::move(parsed->package)};
    err = tx.error();
  }
  (void)removeTree(staging);
  return Fail(err);
}

Error journalPluginRemoval(const std::string& root, const std::vector<std::string>& folders) {
  return writeJournal(root, Json{{"op", "remove"}, {"folders", folders}});
}

Error clearPluginJournal(const std::string& root) {
  return fileutil::RemoveFileStrict(journalPath(root)).err;
}

Error recoverPluginRoot(const std::string& home, const std::string& root) {
  TRY(replayJournalIfAny(home, root));
  const std::string dir = filepath::Dir(root);
  const std::string name = filepath::Base(root);
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  std::vector<std::string> backups;
  for (const pathaudit::DirEntry& e : *entries) {
    if (leftoverOwner(e.name, kBackup) == name) backups.push_back(filepath::Join(dir, e.name));
  }
  TRY(restoreOrphanBackup(root, backups));
  for (const std::string& b : backups) {
    if (TRY(occupied(b))) TRY(removeTree(b));
  }
  return sweepNameLeftovers(dir, name);
}

}  // namespace kestrune::installsource
