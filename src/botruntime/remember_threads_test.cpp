// Remembering from many gateway tasks at once while a settings page edits the same
// file: every chat and every edit must be in the file at the end.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "botruntime/remember.h"
#include "botruntime/remember_test_util.h"
#include "config/lock.h"

namespace kestrune::botruntime {
namespace {

using testing::Inbound;

class RememberThreadsTest : public testing::RememberHomeTest {};

TEST_F(RememberThreadsTest, NoChatAndNoEditIsLost) {
  WriteConfig(R"([[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
)");
  constexpr int kChats = 50;
  constexpr int kEdits = 20;
  std::latch go(kChats + 1);
  std::vector<Error> errors(kChats + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChats; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      const std::string n = std::to_string(i);
      errors[i] = RememberInbound(Inbound("feishu", "fs1", "group", "oc_" + n, "ou_" + n));
    });
  }
  threads.emplace_back([&] {
    go.arrive_and_wait();
    const std::string path = ConfigPath();
    for (int e = 0; e < kEdits && !errors[kChats]; ++e) {
      errors[kChats] = config::WithFileWriteLock(path, [&]() -> Error {
        config::Config cfg = TRY(config::LoadFileForEdit(path));
        config::BotRouteConfig& route = cfg.bot.routes.emplace_back();
        route.chat_id = "edit_" + std::to_string(e);
        route.model = "m";
        return config::SaveToLocked(cfg, path);
      });
    }
  });
  for (std::thread& t : threads) t.join();
  for (const Error& err : errors) ASSERT_FALSE(err) << err.Text();

  config::Config cfg = LoadConfig();
  std::set<std::string> chats, users, groups, routes;
  for (const auto& m : cfg.bot.connections.at(0).session_mappings) chats.insert(m.remote_id);
  users.insert(cfg.bot.allowlist.feishu_users.begin(), cfg.bot.allowlist.feishu_users.end());
  groups.insert(cfg.bot.allowlist.feishu_groups.begin(), cfg.bot.allowlist.feishu_groups.end());
  for (const auto& r : cfg.bot.routes) routes.insert(r.chat_id);
  EXPECT_EQ(cfg.bot.connections.at(0).session_mappings.size(), size_t{kChats});
  EXPECT_EQ(chats.size(), size_t{kChats});
  EXPECT_EQ(users.size(), size_t{kChats});
  EXPECT_EQ(groups.size(), size_t{kChats});
  EXPECT_EQ(cfg.bot.routes.size(), size_t{kEdits});
  EXPECT_EQ(routes.size(), size_t{kEdits});
}

}  // namespace
}  // namespace kestrune::botruntime
