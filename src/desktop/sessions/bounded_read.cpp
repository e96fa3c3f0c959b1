/*
 * Joins path parts below the desktop state root and reads the file there, either directly on the
 * caller's thread or through one process-wide reader whose slots the timed reads share, so files
 * that hang can use them up for the others.
 */
#include "desktop/sessions/bounded_read.h"

#include <string>
#include <vector>

#include "base/filepath.h"
#include "desktop/core/runtime_paths.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

Result<std::string> ReadFileWithTimeout(const std::string& path, std::chrono::nanoseconds limit) {
  // Ended with the process; its pending reads are given up then.
  static BoundedFileReads reads;
  return reads.Read(path, limit);
}

std::string DesktopConfigPath(const std::vector<std::string>& parts) {
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths || paths->state_root.empty()) return "";
  std::string path = paths->state_root;
  // Parts nest in order: {"topics", "titles.json"} gives titles.json inside topics below the root,
  // and no parts give the root itself.
  for (const std::string& part : parts) path = filepath::Join(path, part);
  return path;
}

Result<std::string> ReadDesktopConfigFile(const std::vector<std::string>& parts) {
  return pathaudit::ReadFile(DesktopConfigPath(parts));
}

Result<std::string> ReadDesktopConfigFileWithTimeout(std::chrono::nanoseconds limit,
                                                     const std::vector<std::string>& parts) {
  return ReadFileWithTimeout(DesktopConfigPath(parts), limit);
}

}  // namespace kestrune::desktop
