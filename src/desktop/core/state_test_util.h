// A test whose state, configuration and cache roots are private folders, so nothing
// reads or writes the real ones.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/env.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::testing {

class PrivateRootsTest : public ::testing::Test {
 protected:
  PrivateRootsTest()
      : env_({{"HOME", dir_.Join("home")},
              {"KESTRUNE_HOME", dir_.Join("config")},
              {"KESTRUNE_STATE_HOME", dir_.Join("state")},
              {"KESTRUNE_CACHE_HOME", dir_.Join("cache")},
              {"KESTRUNE_CONTROL_PLANE_URL", std::nullopt}}) {}

  std::string State(const std::string& name) const { return dir_.Join("state") + "/" + name; }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fileutil::testing::TempDir dir_;
  ScopedEnv env_;
};

}  // namespace kestrune::desktop::testing
