// What the permission tests share: an approver that records and declines, a word
// quoted for bash, and a tree in which one file is denied and many spellings lead
// to it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "permission/gate.h"

namespace kestrune::permission::testing {

// Records what it is asked and declines, so that the outcome of Check tells the
// policy's decision apart: allowed without a question, asked, or refused unasked.
class RecordingApprover : public Approver {
 public:
  Result<Approval> Approve(const Context&, std::string_view, std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    ++asked;
    return Approval{false, false, ""};
  }
  std::mutex mu;
  int asked = 0;
};

// The text as one word of a shell command line.
inline std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Under base: the denied file secret/key ("s3cret\n"), the workspace ws with links
// that lead to it (lnk to the file, sdir to its folder, up to base), alias -> secret
// beside it, a process of this user whose working directory is the denied folder,
// and this process's own working directory moved there too, until the tree goes.
class DeniedTree {
 public:
  // base is an existing folder reached without links.
  void Make(const std::string& base) {
    namespace fs = std::filesystem;
    base_ = base;
    ws_ = base + "/ws";
    fs::create_directories(base + "/secret");
    fs::create_directories(ws_);
    std::ofstream(base + "/secret/key") << "s3cret\n";
    fs::create_symlink(base + "/secret/key", ws_ + "/lnk");
    fs::create_directory_symlink("../secret", ws_ + "/sdir");
    fs::create_directory_symlink("secret", base + "/alias");
    fs::create_directory_symlink("..", ws_ + "/up");
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, (base + "/secret").c_str()), 0);
    char arg0[] = "sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper_, "sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    old_cwd_ = fs::current_path();
    fs::current_path(base + "/secret");
  }
  ~DeniedTree() {
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }

  // The spellings of secret/key that reach it from the workspace whoever walks them:
  // through /proc/<pid>/root, the sleeper's cwd, the workspace's links, "//", "/./"
  // and "..". What only the shell or only a file tool reaches is each test's own.
  std::vector<std::string> Spellings() const {
    const std::string key = base_ + "/secret/key";
    return {
        key,
        "/proc/self/root" + key,
        "/proc/thread-self/root" + key,
        "/proc/" + std::to_string(::getpid()) + "/root" + key,
        "/proc/self/root/proc/self/root" + key,
        "/proc/" + std::to_string(sleeper_) + "/cwd/key",
        ws_ + "/lnk",
        "lnk",
        ws_ + "/sdir/key",
        "sdir/key",
        "up/secret/key",
        "/" + key,
        base_ + "/./secret/key",
        base_ + "//secret//key",
        base_ + "/secret/../secret/key",
        "../secret/key",
        "./../ws/../secret/./key",
    };
  }

  const std::string& base() const { return base_; }
  const std::string& ws() const { return ws_; }
  pid_t sleeper() const { return sleeper_; }

 private:
  std::string base_, ws_;
  pid_t sleeper_ = -1;
  std::filesystem::path old_cwd_;
};

}  // namespace kestrune::permission::testing
