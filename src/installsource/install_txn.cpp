#include "installsource/install_txn.h"

#include <set>

#include "base/filepath.h"
#include "config/lock.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "fileutil/sibling.h"
#include "installsource/install_fs.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

std::function<Error(std::string_view)>& stepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

std::string lockPath(const std::string& dir, std::string_view name) {
  return filepath::Join(dir, "." + std::string(name));
}

}  // namespace

namespace detail {

void setInstallStepHook(std::function<Error(std::string_view step)> hook) {
  stepHook() = std::move(hook);
}

Error installStep(std::string_view step) {
  return stepHook() ? stepHook()(step) : Error();
}

}  // namespace detail

Error removeAtomically(const std::string& path, std::string_view name) {
  TRY(detail::installStep("remove"));
  return fileutil::RemoveTreeAtomically(path, name, kRemoving);
}

Error sweepNameLeftovers(const std::string& dir, std::string_view name) {
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : {kStaging, kRemoving}) {
      if (fileutil::SiblingOwner(e.name, what) == name) TRY(removeTree(filepath::Join(dir, e.name)));
    }
  }
  return {};
}

Error withNameLock(const std::string& dir, std::string_view name, const std::function<Error()>& fn) {
  return config::WithFileWriteLock(lockPath(dir, name), fn);
}

Result<bool> tryWithNameLock(const std::string& dir, std::string_view name,
                             const std::function<Error()>& fn) {
  // The same file the waiting lock takes, so the two exclude each other.
  const std::string path = lockPath(dir, name) + std::string(config::kConfigLockSuffix);
  fileutil::File lock = TRY(fileutil::TryLockFile(path));
  if (!lock.valid()) return false;
  TRY(fn());
  return true;
}

Result<std::vector<std::string>> namesWithLeftovers(const std::string& dir) {
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::set<std::string> names;
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : {kStaging, kRemoving}) {
      if (std::string owner = fileutil::SiblingOwner(e.name, what); !owner.empty()) names.insert(owner);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace kestrune::installsource
