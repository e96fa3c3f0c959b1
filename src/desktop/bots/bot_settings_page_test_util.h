// The bot settings page's tests: the bot pages as the App composes them, without the
// App, over a real user file and real tabs, with a bot bridge that counts runtime
// restarts, the platforms played by loopback servers (the WeChat ilink service, the
// Feishu/Lark accounts service of app registration, the Feishu open platform), and
// small readers of the user file.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bot/feishu/feishu.h"
#include "bot/weixin/weixin_peers_test.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_owners_test_util.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_platform_fakes_test_util.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"
#include "netclient/serve_test.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

struct BotPageBridge : BotBridge {
  void StartScheduler(const ScheduledPromptUses&) override {}
  void StopScheduler() override {}
  void RefreshBotRuntime(BotPages&) override {
    std::lock_guard lock(mu);
    ++refreshes;
    cv.notify_all();
  }
  void StopBotRuntime(std::string_view, std::string_view) override {}
  bool UpdateConnectionToolApprovalMode(std::string_view, std::string_view) override { return true; }
  bool WaitRefreshes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return refreshes >= n; });
  }
  int Refreshes() {
    std::lock_guard lock(mu);
    return refreshes;
  }
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0;
};

// Fake clocks that outlive every App of the tests, whose timers read them to the
// end; each test that uses one starts it at 2026-01-01T00:00:00Z.
inline FakeClock& BotTestClock() {
  static FakeClock clock;
  return clock;
}
inline FakeClock& BotTestTimerClock() {
  static FakeClock clock;
  return clock;
}

class BotPageTest : public TabSettingsTestOver<BotOwners> {
 protected:
  BotPageTest() {
    owners_ = std::make_unique<BotOwners>(BotOwners::Parts{.island = island_.get(), .bots = bots_});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    app_->sessions().AddProject(work_.path());
    app_->bot_pages().SetBotConnectionSeams(Seams());
    BotTestClock().Set(Time::Unix(1767225600));
    BotTestTimerClock().Set(Time::Unix(1767225600));
  }
  // Where the App reaches the loopback platforms; a test adds its clocks and hooks.
  BotConnectionSeams Seams() {
    BotConnectionSeams seams;
    seams.weixin = ilink_.Svc();
    seams.feishu_accounts_base = feishu_accounts_.Base();
    seams.lark_accounts_base = lark_accounts_.Base();
    bot::feishu::Endpoints endpoints = bot::feishu::DefaultEndpoints();
    endpoints.feishu_open = endpoints.lark_open = platform_.Base();
    seams.feishu = endpoints;
    return seams;
  }
  // Starts the working runtime; its own first bot refresh is awaited, so what a
  // change adds can be counted.
  void StartRuntime() {
    app_->Startup(window_);
    app_->StartAuthenticatedRuntime();
    ASSERT_TRUE(bots_->WaitRefreshes(1)) << "the start-up refresh";
  }
  static SettingsScope Global() { return SettingsScope{"global", "", ""}; }
  std::string UserPath() { return home_.Join("config/config.toml"); }
  std::string Bytes() {
    std::ifstream in(UserPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string CredentialsBytes() {
    std::ifstream in(home_.Join("state/.env"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  config::Config Saved() {
    auto snap = LoadDesktopConfigSnapshot(UserPath());
    EXPECT_TRUE(snap) << snap.error().Text();
    return snap ? snap->config : config::Config();
  }
  BotSettingsPageView Page() {
    auto page = app_->bot_pages().BotSettings(Global());
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : BotSettingsPageView{};
  }
  Result<BotSettingsPageView> Save(const BotSettingsEditableView& settings, const std::string& revision) {
    return app_->bot_pages().SaveBotSettings(BotSettingsSaveRequest{Global(), revision, settings});
  }
  // A poll of an install through the page's own method, its result as the page reads it.
  Json PollOnThePage(const std::string& id) {
    shell::Methods methods;
    app_->bot_pages().AddMethods(methods);
    const Json call = {{"name", "PollBotConnectionInstall"}, {"args", Json::array({id})}};
    const std::string reply = shell::Dispatch(methods, Context::Background(), call.dump());
    Result<Json> parsed = ParseJson(reply);
    EXPECT_TRUE(parsed && parsed->contains("result")) << reply;
    return parsed && parsed->contains("result") ? (*parsed)["result"] : Json::object();
  }
  // A failed poll as the page is told it: an error of the kind, in the words (any when
  // none are given).
  static void ExpectPollFailure(const Json& r, const std::string& kind, const std::string& words) {
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    EXPECT_EQ(r.value("errorKind", "?"), kind) << r.dump();
    if (words.empty()) {
      EXPECT_NE(r.value("error", ""), "") << r.dump();
    } else {
      EXPECT_EQ(r.value("error", ""), words) << r.dump();
    }
  }

  std::unique_ptr<BotOwners>& app_ = owners_;
  std::shared_ptr<BotPageBridge> bots_ = std::make_shared<BotPageBridge>();
  bot::weixin::testing::FakeIlink ilink_;
  FakeRegistration feishu_accounts_;
  FakeRegistration lark_accounts_;
  FakeFeishuOpen platform_;
};

}  // namespace kestrune::desktop::testing
