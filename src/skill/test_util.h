// A scratch folder with a home, a configuration home and a workspace for skill tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "skill/skill.h"

namespace kestrune::skill::testing {

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skill-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(Home());
    std::filesystem::create_directories(Conf());
    std::filesystem::create_directories(Work());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  std::string Conf() const { return root_ + "/conf"; }
  std::string Work() const { return root_ + "/work"; }

  // Writes content at path, making its folders.
  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Options over this scratch's folders, warnings into warn.
  Options Opts(bool with_project = true) {
    Options o;
    o.home_dir = Home();
    o.kestrune_home_dir = Conf();
    if (with_project) o.project_root = Work();
    o.warnings = &warn;
    return o;
  }

  std::ostringstream warn;

 private:
  std::string root_;
};

inline std::string Skill(const std::string& description, const std::string& extra = "") {
  return "---\ndescription: " + description + "\n" + extra + "---\n\nbody of the skill\n";
}

}  // namespace kestrune::skill::testing
