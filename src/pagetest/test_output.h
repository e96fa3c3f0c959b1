// Where a front-end test keeps what it leaves for people to look at (screenshots):
// a folder of the build tree that the test target names in KESTRUNE_TEST_OUTPUT.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::frontend::testing {

inline std::string OutputPath(const std::string& name) {
  std::filesystem::create_directories(KESTRUNE_TEST_OUTPUT);
  return std::string(KESTRUNE_TEST_OUTPUT) + "/" + name;
}

}  // namespace kestrune::frontend::testing
