// "kestrune bot pairing" as the owner runs it: the real program over private roots,
// with requests a gateway's pairing made, approving (the sender joins the allowlist,
// the rest of the file stays), refusing, a code that waits no more, words it does
// not know, and the answers in the system's language.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cctype>
#include <filesystem>

#include <string>
#include <vector>

#include "base/context.h"
#include "bot/pairing.h"
#include "bot/types.h"
#include "config/lock.h"
#include "desktop/core/state_test_util.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "fileutil/dir_lock.h"
#include "fileutil/file.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

class BotPairingCommand : public testing::PrivateRootsTest {
 protected:
  struct Ran {
    int code = -1;
    std::string out;
  };
  // The program with only the roots of this test and lang in its environment; its
  // standard output and error together.
  Ran Kestrune(std::vector<std::string> args, const std::string& lang = "C") const {
    proc::Command cmd(Context::Background(), KESTRUNE_PROGRAM, std::move(args));
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"),
                                       "KESTRUNE_HOME=" + dir_.Join("config"),
                                       "KESTRUNE_STATE_HOME=" + dir_.Join("state"),
                                       "KESTRUNE_CACHE_HOME=" + dir_.Join("cache"), "LANG=" + lang, "LC_ALL=" + lang};
    auto r = cmd.CombinedOutput();
    auto state = cmd.State();
    return {state ? state->code : -1, r.output};
  }
  std::string Request(const char* platform, const char* user) {
    bot::InboundMessage m;
    m.platform = platform;
    m.connection_id = platform;
    m.chat_type = "dm";
    m.chat_id = std::string("chat-") + user;
    m.user_id = user;
    m.user_name = user;
    auto made = bot::CreateOrRefreshPairingRequest(true, std::chrono::hours(1), 0, m);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? made->request.code : "";
  }
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  // Until another holder has the directory's lock.
  static bool WaitUntilBusy(const std::string& dir) {
    return testing::WaitUntil([&] {
      auto handle = fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!handle) return false;
      auto lock = fileutil::DirLock::TryAcquire(std::move(*handle));
      return !lock && lock.error().Is(fileutil::kErrDirLocked);
    });
  }
};

TEST_F(BotPairingCommand, ApprovesAndRefusesTheCodesThePairingReplyNames) {
  std::filesystem::create_directories(dir_.Join("config"));
  Write(ConfigPath(), "default_model = \"loop/m\"\n[bot.allowlist]\nqq_users = [\"old\"]\n");
  const std::string bob = Request(bot::kPlatformFeishu, "bob");
  const std::string carol = Request(bot::kPlatformQQ, "carol");
  std::string lower = bob;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;  // found in the output
    std::string lang = "C";
  } cases[] = {
      {{"bot", "pairing", "list"}, 0, bob + "  Feishu/Lark user bob [feishu], expires "},
      {{"bot", "pairing", "approve", " " + lower + " "}, 0,
       "Approved: Feishu/Lark user bob may now talk to the bots.\nIf Kestrune is open"},
      {{"bot", "pairing", "approve", bob}, 1, "Not done: no pairing request waits with the code \"" + bob + "\""},
      {{"bot", "pairing", "refuse", bob}, 1, "未完成：没有配对码为 \"" + bob + "\" 的待批准请求", "zh_CN.UTF-8"},
      {{"bot", "pairing", "refuse", bob}, 1, "未完成：沒有配對碼為 \"" + bob + "\" 的等待核准請求", "zh_TW.UTF-8"},
      {{"bot", "pairing", "approve", " "}, 1, "未完成：配对码为空", "zh_CN.UTF-8"},
      {{"bot", "pairing", "refuse", carol}, 0, "Refused: the request of QQ user carol is removed."},
      {{"bot", "pairing", "list"}, 0, "没有等待批准的配对请求。", "zh_CN.UTF-8"},
      {{"bot", "pairing", "approve"}, 2, "usage: kestrune bot pairing list | approve <code> | refuse <code>"},
      {{"bot", "pairing", "frobnicate", "x"}, 2, "usage: kestrune bot pairing"},
      {{"bot"}, 2, "usage: kestrune bot pairing"},
  };
  for (const auto& c : cases) {
    Ran r = Kestrune(c.args, c.lang);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.args.back() << ": " << r.out;
  }
  auto cfg = LoadDesktopConfigSnapshot(ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->config.bot.allowlist.feishu_users, std::vector<std::string>{"bob"});
  EXPECT_EQ(cfg->config.bot.allowlist.qq_users, std::vector<std::string>{"old"}) << "a refusal lets nobody in";
  EXPECT_TRUE(cfg->config.bot.allowlist.enabled);
  EXPECT_EQ(cfg->config.default_model, "loop/m") << "the rest of the file stays";
  auto left = bot::ListPairingRequests();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// An approval waits for the configuration file's lock another writer holds (the
// App's save takes it), and lands after that writer's change, losing neither.
TEST_F(BotPairingCommand, AnApprovalWaitsForTheConfigurationLockAndKeepsTheOtherWrite) {
  std::filesystem::create_directories(dir_.Join("config"));
  Write(ConfigPath(), "default_model = \"loop/m\"\n");
  const std::string bob = Request(bot::kPlatformWeixin, "bob");
  proc::Command cmd(Context::Background(), KESTRUNE_PROGRAM, {"bot", "pairing", "approve", bob});
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KESTRUNE_HOME=" + dir_.Join("config"),
                                     "KESTRUNE_STATE_HOME=" + dir_.Join("state"),
                                     "KESTRUNE_CACHE_HOME=" + dir_.Join("cache"), "LANG=C"};
  ASSERT_FALSE(config::WithFileWriteLock(ConfigPath(), [&]() -> Error {
    EXPECT_FALSE(cmd.Start());
    // The program takes the pairing file's lock first and keeps it while it asks for
    // the configuration's: once that lock is busy, it is waiting for this one.
    EXPECT_TRUE(WaitUntilBusy(dir_.Join("state") + "/bot"));
    Write(ConfigPath(), "default_model = \"loop/other\"\n");
    return {};
  }));
  EXPECT_FALSE(cmd.Wait());
  auto cfg = LoadDesktopConfigSnapshot(ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->config.default_model, "loop/other");
  EXPECT_EQ(cfg->config.bot.allowlist.weixin_users, std::vector<std::string>{"bob"});
}

}  // namespace
}  // namespace kestrune::desktop
