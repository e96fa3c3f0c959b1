// A test with a private home directory and none of the variables that move the
// configuration, state and cache roots, so nothing reads or writes the real ones.
#pragma once

#include <gtest/gtest.h>

#include "base/env.h"
#include "fileutil/test_util.h"

namespace kestrune::config::testing {

class PrivateHomeTest : public ::testing::Test {
 protected:
  PrivateHomeTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt},
              {"KESTRUNE_HOME", std::nullopt},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", std::nullopt}}) {}

  fileutil::testing::TempDir home_;
  ScopedEnv env_;
};

}  // namespace kestrune::config::testing
