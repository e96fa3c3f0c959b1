// For the package's tests: a private directory in which a test lays out files by
// relative path, parents made as needed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fileutil/test_util.h"

namespace kestrune::pluginpkg::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

inline void WriteTree(const std::string& root, const Files& files) {
  for (const auto& [rel, text] : files) {
    const std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    fileutil::testing::WriteFileOrDie(p.string(), text);
  }
}

}  // namespace kestrune::pluginpkg::testing
