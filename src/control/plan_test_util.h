// Helpers of the plan tests: files in a temporary project tree and the golden prompts.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::control::testing {

inline void Touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// testdata/plan_exec/<name>; empty when it cannot be read.
inline std::string PlanExecGolden(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/plan_exec/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::control::testing
