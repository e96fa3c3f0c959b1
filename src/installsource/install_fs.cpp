#include "installsource/install_fs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::installsource {

Result<bool> occupied(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(fileutil::PathError("lstat", path, errno));
}

Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fileutil::PathError("remove", path, ec.value());
  return {};
}

Result<std::string> makeTempDir(std::string_view prefix) {
  std::string dir = filepath::Join(Getenv("TMPDIR").value_or("/tmp"), std::string(prefix) + "XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) return Fail(fileutil::PathError("mkdtemp", dir, errno));
  return dir;
}

Error makeSymlink(const std::string& target, const std::string& link) {
  int rc;
  do {
    rc = symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fileutil::PathError("symlink", link, errno);
  return {};
}

}  // namespace kestrune::installsource
