// A configuration home in a private folder with the appearance service over it, a
// clock and token source the test moves, and helpers that lay journals out on disk
// and hold the lease from another process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "base/test_wait.h"
#include "config/load.h"
#include "config/save.h"
#include "config/setters.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_appearance_storage_unix.h"
#include "desktop/settings_appearance_lease_unix.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::testing {

inline constexpr int64_t kAppearanceTestStart = 1'700'000'000'000;

// A second look at a file: its bytes, or nullopt when it is missing.
inline std::optional<std::string> AppearanceTestFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fileutil::testing::ReadFileOrDie(path);
}

class AppearanceRig {
 public:
  AppearanceRig()
      : env_({{"HOME", dir_.Join("home")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"KESTRUNE_HOME", dir_.Join("config")},
              {"KESTRUNE_STATE_HOME", dir_.Join("state")},
              {"KESTRUNE_CACHE_HOME", dir_.Join("cache")},
              {"KESTRUNE_CONTROL_PLANE_URL", std::nullopt}}) {
    ::mkdir(dir_.Join("config").c_str(), 0700);
    service = std::make_shared<DesktopAppearanceService>();
    service->SetHooks(BaseHooks());
  }

  // The clock and token source of the rig; tests add their faults to a copy.
  DesktopAppearanceHooks BaseHooks() {
    DesktopAppearanceHooks h;
    h.now_millis = [this] { return now.load(); };
    h.token = [this]() -> Result<std::string> { return "tok" + std::to_string(++tokens); };
    return h;
  }

  std::string Home() const { return dir_.Join("config"); }
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  std::string JournalPath() const { return AppearanceJournalPath(ConfigPath()); }
  std::string ReceiptPath() const { return AppearanceReceiptPath(ConfigPath()); }
  std::string LeasePath() const { return AppearanceLeasePath(ConfigPath()); }
  void WriteConfig(const std::string& text, mode_t mode = 0600) const {
    fileutil::testing::WriteFileOrDie(ConfigPath(), text, mode);
  }
  std::optional<std::string> Config() const { return AppearanceTestFile(ConfigPath()); }
  std::string Revision() const {
    Result<DesktopAppearanceConfigState> s = LoadDesktopAppearanceConfigState(ConfigPath());
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? s->revision : "";
  }
  Result<DesktopAppearanceJournal> Journal() const { return ReadDesktopAppearanceJournal(JournalPath(), ConfigPath()); }
  bool JournalExists() const { return AppearanceTestFile(JournalPath()).has_value(); }

  // The default appearance in the dark theme: a change from a file that holds none.
  static DesktopAppearanceSnapshot Dark() {
    DesktopAppearanceSnapshot s = SnapshotFromConfig(config::Default(), false);
    s.theme = "dark";
    return s;
  }
  static SettingsScope Global() { return SettingsScope{"global", "", ""}; }

  Result<DesktopAppearanceTransition> Begin(const DesktopAppearanceSnapshot& target = Dark()) {
    return service->Begin(BeginDesktopAppearanceRequest{Global(), Revision(), target});
  }
  // Begin and acknowledge; the token.
  std::string Open(const DesktopAppearanceSnapshot& target = Dark()) {
    Result<DesktopAppearanceTransition> t = Begin(target);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    if (!t) return "";
    EXPECT_EQ(t->status, "pending") << t->error_code;
    EXPECT_FALSE(service->Acknowledge(t->token));
    return t->token;
  }

  // A journal in state that agrees with itself, for the file config.toml held when it
  // began (nullopt: none) and the target: what a transition of another run leaves.
  static DesktopAppearanceJournal Craft(const std::string& state, const std::optional<std::string>& original,
                                        const DesktopAppearanceSnapshot& target, const std::string& config_path,
                                        const std::string& token = "crafted") {
    DesktopAppearanceJournal j;
    j.version = 1;
    j.state = state;
    j.token = token;
    j.scope_key = "global";
    j.original_exists = original.has_value();
    j.original_config = original.value_or("");
    j.expected_revision = AppearanceRevision(j.original_config, j.original_exists);
    j.created_at = kAppearanceTestStart;
    j.expires_at = kAppearanceTestStart + kDesktopAppearanceTransitionMillis;
    config::Config cfg = original ? *config::DecodeForEditStrictWithoutCredentials(*original) : config::Default();
    j.original_persisted = SnapshotFromConfig(cfg, false);
    j.original_runtime = SnapshotFromConfig(cfg, true);
    auto norm = NormalizeDesktopAppearanceSnapshot(target);
    EXPECT_TRUE(norm.has_value());
    j.target_persisted = norm->persisted;
    j.target_runtime = norm->runtime;
    j.client_applied = true;
    if (state != "pending") {
      EXPECT_FALSE(config::SetDesktopAppearancePreferences(cfg, ConfigPreferences(j.target_persisted)));
      j.committed_revision = *AppearanceCommittedRevision(cfg, j.original_config, j.original_exists, config_path);
    }
    if (state == "terminal") j.terminal_result = AppearanceOriginalResult(j, "aborted", "", false);
    return j;
  }
  // The bytes a commit of target over original leaves in config.toml.
  static std::string CommittedText(const std::optional<std::string>& original, const DesktopAppearanceSnapshot& target,
                                   const std::string& config_path) {
    config::Config cfg = original ? *config::DecodeForEditStrictWithoutCredentials(*original) : config::Default();
    EXPECT_FALSE(config::SetDesktopAppearancePreferences(cfg, ConfigPreferences(target)));
    return *config::UserFileSaveText(cfg, original.value_or(""), config_path);
  }
  void Lay(const DesktopAppearanceJournal& j, mode_t mode = 0600) const {
    fileutil::testing::WriteFileOrDie(JournalPath(), MustMarshal(Json(j)), mode);
  }

  fileutil::testing::TempDir dir_;
  ScopedEnv env_;
  std::atomic<int64_t> now{kAppearanceTestStart};
  std::atomic<int> tokens{0};
  std::shared_ptr<DesktopAppearanceService> service;
};

// A child process holding the appearance lease at path until it is killed.
class AppearanceLeaseChild {
 public:
  explicit AppearanceLeaseChild(const std::string& path) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      auto held = TryAcquireDesktopAppearanceLease(path);
      char c = held && held->lease ? 'h' : 'f';
      (void)!::write(report[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    struct pollfd p = {report[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, kTestEventWaitMs) == 1 && ::read(report[0], &c, 1) == 1) holding_ = c == 'h';
    ::close(report[0]);
  }
  ~AppearanceLeaseChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace kestrune::desktop::testing
