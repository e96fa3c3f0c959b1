// Saves of the bot settings page racing the other writers of the bot settings (an
// install's commit, a test's remembering of its chat) and readers of the page: every
// one ends, each save either lands or meets a conflict, and the file stays whole.
// Run under ThreadSanitizer too (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/bots/bot_connection_checks.h"
#include "desktop/bots/bot_connection_diagnosis.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_connection_installs.h"
#include "desktop/bots/bot_settings_domain.h"
#include "desktop/bots/bot_settings_page_test_util.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using testing::BotPageTest;

TEST_F(BotPageTest, SavesInstallsAndRememberedTestsNeverDeadlock) {
  WriteUserConfig("[bot.weixin]\napi_base = \"" + ilink_.Base() + "\"\n");
  ASSERT_FALSE(bot::weixin::saveAccount("bot-1@im.bot", {"wx-race-token", ilink_.Base(), "u", ""}));
  Tab();
  StartRuntime();
  const Context ctx = Context::Background();
  ilink_.Default("/ilink/bot/get_qrcode_status", [this](const auto&) {
    Json j = {{"status", "confirmed"},
              {"ilink_bot_id", "bot-1@im.bot"},
              {"bot_token", "wx-race-token"},
              {"ilink_user_id", "wx-user"},
              {"baseurl", ilink_.Base()}};
    return bot::weixin::testing::Answer{200, j.dump()};
  });
  constexpr int kRounds = 6;
  std::atomic<int> saved = 0, conflicts = 0, installed = 0, tested = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto page = app_->bot_pages().BotSettings(Global());
      ASSERT_TRUE(page) << page.error().Text();
      page->settings.max_steps = i + 1;
      auto r = Save(page->settings, page->revision);
      if (r) {
        ++saved;
      } else {
        EXPECT_EQ(r.error().Text(), "settings revision conflict");
        ++conflicts;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto start = app_->bot_pages().installs().StartBotConnectionInstall(ctx, "weixin", "");
      ASSERT_TRUE(start && start->ok);
      auto poll = app_->bot_pages().installs().PollBotConnectionInstall(ctx, start->install_id);
      ASSERT_TRUE(poll) << poll.error().Text();
      if (poll->done) ++installed;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto d = app_->bot_pages().checks().TestBotConnection(ctx, "weixin-weixin", "chat-" + std::to_string(i));
      ASSERT_TRUE(d) << d.error().Text();
      if (d->code == "test_send_ok") ++tested;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved + conflicts, kRounds);
  EXPECT_EQ(installed.load(), kRounds);
  const config::Config cfg = Saved();
  ASSERT_EQ(cfg.bot.connections.size(), 1u);
  // A later install replaces the connection's mappings; none is ever doubled.
  EXPECT_LE(cfg.bot.connections[0].session_mappings.size(), static_cast<size_t>(tested.load()));
  auto page = app_->bot_pages().BotSettings(Global());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->enabled);
}

}  // namespace
}  // namespace kestrune::desktop
