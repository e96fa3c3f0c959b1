// Small programs on a private search path for probe tests, under a private home.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/home_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::environment::testing {

class ProbeTest : public config::testing::PrivateHomeTest {
 protected:
  // Writes an executable shell script; returns its path.
  std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fileutil::testing::TempDir tmp_;
};

}  // namespace kestrune::environment::testing
