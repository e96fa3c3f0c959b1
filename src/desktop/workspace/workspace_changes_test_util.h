// For tests of the workspace git features: private roots, real repositories made
// with the real git, and stand-ins for git that record how they were started.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/strings.h"
#include "desktop/core/state_test_util.h"
#include "proc/command.h"

namespace kestrune::desktop::testing {

inline constexpr const char* kRealGit = "/usr/bin/git";

class GitWorkspaceTest : public PrivateRootsTest {
 protected:
  GitWorkspaceTest() {
    std::filesystem::create_directories(dir_.Join("home"));
    tmp_ = std::filesystem::canonical(dir_.path()).string();
  }

  // git as the user runs it to set a repository up; the output without its last newline.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=T Tester", "-c", "user.email=t@example.com", "-c",
                               "init.defaultBranch=main", "-c", "protocol.file.allow=always"});
    proc::Command cmd(Context::Background(), kRealGit, std::move(args));
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = cmd.CombinedOutput();
    EXPECT_FALSE(r.err) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
  }
  // A repository at tmp/name with one committed file "a.txt".
  std::string Repo(const std::string& name) {
    const std::string dir = tmp_ + "/" + name;
    std::filesystem::create_directories(dir);
    Git(dir, {"init", "-q"});
    Put(dir + "/a.txt", "a\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-qm", "first"});
    return dir;
  }
  // Write, with the folders on the way made first.
  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Write(path, text);
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // An executable "git" in dir: it writes its arguments (one a line) to dir/args and
  // its environment to dir/env, then runs body (by default the real git).
  static std::string StandInGit(const std::string& dir, const std::string& body = "exec /usr/bin/git \"$@\"") {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/git";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\nenv > '" << dir
                        << "/env'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : strings::Split(text, "\n")) {
      if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
  }

  std::string tmp_;
};

}  // namespace kestrune::desktop::testing
