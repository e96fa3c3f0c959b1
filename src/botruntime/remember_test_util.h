// For the remembering tests: a private configuration home whose user file the test
// writes and reads, a fake clock for the times written, and a count of the times the
// file was replaced.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "base/timeutil.h"
#include "botruntime/remember.h"
#include "botruntime/test_util.h"
#include "config/roots.h"
#include "config/save.h"
#include "fileutil/test_util.h"

namespace kestrune::botruntime::testing {

// Counts the renames onto the user file, which is how every save replaces it.
class SaveCounter {
 public:
  explicit SaveCounter(const std::string& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0) << dir;
  }
  ~SaveCounter() { ::close(fd_); }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // The saves since the last call; the kernel queues an event before rename returns.
  int Take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name) == "config.toml") ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

class RememberHomeTest : public ::testing::Test {
 protected:
  RememberHomeTest()
      : env_({{"HOME", home_.path()},
              {"KESTRUNE_HOME", home_.Join("cfg")},
              {"KESTRUNE_STATE_HOME", std::nullopt},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt}}) {
    ::mkdir(home_.Join("cfg").c_str(), 0700);
    previous_clock_ = detail::SetClock(&clock_);
  }
  ~RememberHomeTest() override { detail::SetClock(previous_clock_); }

  std::string ConfigPath() const { return config::UserConfigPath(); }
  std::string ConfigDir() const { return home_.Join("cfg"); }
  void WriteConfig(const std::string& text) { fileutil::testing::WriteFileOrDie(ConfigPath(), text, 0600); }
  std::string ReadConfig() const { return fileutil::testing::ReadFileOrDie(ConfigPath()); }
  config::Config LoadConfig() const {
    Result<config::Config> cfg = config::LoadFileForEdit(ConfigPath());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
    return cfg.has_value() ? *cfg : config::Config{};
  }

  fileutil::testing::TempDir home_;
  ScopedEnv env_;
  FakeClock clock_;
  const Clock* previous_clock_ = nullptr;
};


}  // namespace kestrune::botruntime::testing
