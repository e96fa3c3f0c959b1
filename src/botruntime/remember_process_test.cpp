// Remembering across processes: two processes on one settings file lose nothing, and
// one killed at any moment leaves the file as it was before or after a save.
#include <gtest/gtest.h>

#include <random>

#include "botruntime/remember.h"
#include "botruntime/remember_test_util.h"
#include "fileutil/test_children.h"

namespace kestrune::botruntime {
namespace {

using testing::Inbound;

// With a single connection, every chat the children remember lands in the mappings of connection
// 0.
constexpr const char* kProcessFile = R"([[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
)";

class RememberProcessTest : public testing::RememberHomeTest {};

TEST_F(RememberProcessTest, TwoProcessesLoseNoChat) {
  WriteConfig(kProcessFile);
  constexpr int kPerChild = 25;
  auto outcomes = fileutil::testing::RunChildren(2, [](int index, int out) {
    fileutil::testing::Report(out, "started");
    for (int i = 0; i < kPerChild; ++i) {
      // The child's index is part of the name, so the 2 * 25 = 50 chats are all distinct and none
      // is merged with another.
      const std::string chat = "p" + std::to_string(index) + "_" + std::to_string(i);
      // An Error converts to true on failure; the child then exits with 1 and the parent's check
      // of the exit status catches it.
      if (RememberInbound(Inbound("feishu", "fs1", "dm", chat, "u_" + chat))) return 1;
    }
    return 0;
  });
  for (const auto& o : outcomes) ASSERT_TRUE(o.exited_zero()) << o.status;

  config::Config cfg = LoadConfig();
  std::set<std::string> chats;
  for (const auto& m : cfg.bot.connections.at(0).session_mappings) chats.insert(m.remote_id);
  EXPECT_EQ(cfg.bot.connections.at(0).session_mappings.size(), size_t{2 * kPerChild});
  // The list and the set both holding 50 shows that no chat was lost and none was stored twice.
  EXPECT_EQ(chats.size(), size_t{2 * kPerChild});
  EXPECT_EQ(cfg.bot.allowlist.feishu_users.size(), size_t{2 * kPerChild});
}

TEST_F(RememberProcessTest, AKilledRemembererLeavesTheFileWhole) {
  std::mt19937 rng(11);
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    WriteConfig(kProcessFile);
    auto outcome = fileutil::testing::RunAndKillChild(
        [](int, int out) {
          // The loop has no end of its own: the child leaves it by being killed, or by a failed
          // save, which the killed() check reports.
          for (int i = 0;; ++i) {
            if (RememberInbound(Inbound("feishu", "fs1", "dm", "k_" + std::to_string(i), "u"))) return 1;
            // Reported only after the save returned, so a kill between the two leaves one more
            // mapping than lines: 7 reported allow 7 or 8.
            fileutil::testing::Report(out, std::to_string(i));
          }
        },
        20000, rng);
    ASSERT_TRUE(outcome.killed()) << outcome.status;
    // Every reported remembering is in the file, and at most the one after it.
    const size_t reported = outcome.lines.size();
    Result<config::Config> cfg = config::LoadFileForEdit(ConfigPath());
    // A file cut off in the middle of a write could fail to parse here.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text() << "\n" << ReadConfig();
    const auto& mappings = cfg->bot.connections.at(0).session_mappings;
    ASSERT_TRUE(mappings.size() == reported || mappings.size() == reported + 1)
        << mappings.size() << " mappings, " << reported << " reported";
    // Mappings are appended in the order the chats came, so a gap would show as a wrong id.
    for (size_t i = 0; i < mappings.size(); ++i) EXPECT_EQ(mappings[i].remote_id, "k_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kestrune::botruntime
