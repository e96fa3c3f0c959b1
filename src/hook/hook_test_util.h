// For the package's tests: a private user home (given to every call as the home
// override) and a workspace beside it, with files laid out by relative path.
#pragma once

#include <filesystem>
#include <string>

#include "fileutil/test_util.h"

namespace kestrune::hook::testing {

class HookHome {
 public:
  std::string Override() const { return tmp_.Join("user"); }
  std::string Product() const { return tmp_.Join("user/.kestrune"); }
  std::string Root() const { return tmp_.Join("work"); }
  std::string Tmp() const { return tmp_.path(); }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fileutil::testing::WriteFileOrDie(path, text);
  }
  void WriteProject(const std::string& json) const { Write(Root() + "/.kestrune/settings.json", json); }
  void WriteGlobal(const std::string& json) const { Write(Product() + "/settings.json", json); }

 private:
  fileutil::testing::TempDir tmp_;
};

}  // namespace kestrune::hook::testing
