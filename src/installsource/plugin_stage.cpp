#include "installsource/plugin_stage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "installsource/copy_dir.h"
#include "installsource/errors.h"
#include "installsource/install_fs.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

constexpr size_t kRandomSuffix = 6;  // what mkstemp puts in place of "XXXXXX"

std::function<Error(std::string_view)>& stepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

Error renamePath(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fileutil::PathError("rename", from, errno);
  return {};
}

Error existsError(const std::string& root) {
  return newErr(kErrTargetExists,
                Sprintf("plugin package already exists at %s; retry with replace=true to update it", root));
}

std::string siblingPattern(const std::string& root, std::string_view what) {
  return "." + filepath::Base(root) + "." + std::string(what) + "-";
}

// Whether name is pattern followed by exactly the random part a reservation adds,
// so that another package's leftovers ("a.b" beside "a") never match.
bool reservedName(std::string_view name, std::string_view pattern) {
  return name.size() == pattern.size() + kRandomSuffix && name.starts_with(pattern);
}

Result<PluginInstallTransaction> activateAndCheck(
    const std::string& staging, const std::string& root, bool replace, const pluginpkg::Package& pkg,
    const std::function<Error(const pluginpkg::Package&)>& check) {
  if (check) TRY(check(pkg));
  return activatePluginStage(staging, root, replace);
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
  TRY(removeTree(target_));
  if (!backup_.empty()) {
    TRY(renamePath(backup_, target_));
    backup_.clear();
  }
  active_ = false;
  return {};
}

Error PluginInstallTransaction::Commit() {
  if (!active_) return {};
  active_ = false;
  if (backup_.empty()) return {};
  const std::string backup = std::exchange(backup_, "");
  TRY(detail::pluginStep("commit"));
  return removeTree(backup);
}

Result<std::string> reservePluginSibling(const std::string& dir, const std::string& pattern) {
  std::string path = filepath::Join(dir, pattern + std::string(kRandomSuffix, 'X'));
  const int fd = mkstemp(path.data());
  if (fd < 0) return Fail(fileutil::PathError("mkstemp", path, errno));
  Error closed = close(fd) == 0 ? Error() : fileutil::PathError("close", path, errno);
  Error removed = unlink(path.c_str()) == 0 ? Error() : fileutil::PathError("remove", path, errno);
  if (Error err = Join({closed, removed})) return Fail(err);
  return path;
}

Result<PluginInstallTransaction> activatePluginStage(const std::string& staging, const std::string& root,
                                                     bool replace) {
  PluginInstallTransaction tx(root);
  if (TRY(occupied(root))) {
    if (!replace) return Fail(existsError(root));
    tx.backup_ = TRY(reservePluginSibling(filepath::Dir(root), siblingPattern(root, "backup")));
    TRY(detail::pluginStep("backup"));
    TRY(renamePath(root, tx.backup_));
  }
  Error err = detail::pluginStep("activate");
  if (!err) err = renamePath(staging, root);
  if (!err) {
    tx.active_ = true;
    return tx;
  }
  if (!tx.backup_.empty()) {
    if (Error restore = renamePath(tx.backup_, root)) {
      return Fail(Join({err, Errorf("restore prior plugin after activation failure: %w", restore)}));
    }
    tx.backup_.clear();
  }
  return Fail(err);
}

Result<StagedPlugin> stagePluginInstall(const std::string& src, const std::string& root, bool replace,
                                        std::string_view mode,
                                        const std::function<Error(const pluginpkg::Package&)>& check) {
  if (TRY(occupied(root)) && !replace) return Fail(existsError(root));
  const std::string dir = filepath::Dir(root);
  TRY(fileutil::MkdirAllPath(dir, 0700));
  if (chmod(dir.c_str(), 0700) != 0) return Fail(fileutil::PathError("chmod", dir, errno));
  const std::string staging = TRY(reservePluginSibling(dir, siblingPattern(root, "staging")));
  Error err = mode == "link" ? makeSymlink(src, staging) : copyDir(src, staging);
  if (!err) err = detail::pluginStep("staged");
  std::optional<pluginpkg::Parsed> parsed;
  if (!err) {
    if (auto p = pluginpkg::ParseDir(staging)) {
      parsed = std::move(*p);
    } else {
      err = newErr(kErrInvalidManifest, Sprintf("staged plugin package is invalid: %v", p.error()));
    }
  }
  if (!err) {
    auto tx = activateAndCheck(staging, root, replace, parsed->package, check);
    if (tx) return StagedPlugin{std::move(*tx), std::move(parsed->warnings), std::move(parsed->package)};
    err = tx.error();
  }
  (void)removeTree(staging);
  return Fail(err);
}

Error recoverPluginRoot(const std::string& root) {
  const std::string dir = filepath::Dir(root);
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  const std::string staging = siblingPattern(root, "staging");
  const std::string backup = siblingPattern(root, "backup");
  std::vector<std::string> backups;
  for (const pathaudit::DirEntry& e : *entries) {
    if (reservedName(e.name, staging)) TRY(removeTree(filepath::Join(dir, e.name)));
    if (reservedName(e.name, backup)) backups.push_back(filepath::Join(dir, e.name));
  }
  if (backups.empty()) return {};
  if (!TRY(occupied(root))) {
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
    if (!newest.empty()) TRY(renamePath(newest, root));
  }
  for (const std::string& b : backups) {
    if (TRY(occupied(b))) TRY(removeTree(b));
  }
  return {};
}

}  // namespace kestrune::installsource
