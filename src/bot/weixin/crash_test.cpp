// A writer of the context-token and account files killed at random moments leaves
// each file whole: the old table or the new one, never a torn or mixed file.
#include <gtest/gtest.h>

#include <random>

#include "bot/weixin/weixin.h"
#include "bot/weixin/weixin_peers_test.h"
#include "fileutil/crash_harness.h"

namespace kestrune::bot::weixin {
namespace {

using fileutil::testing::ReadFileOrDie;

std::string ExpectedValue(const char* what, uint64_t v) {
  return std::string(what) + "-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(v * 7919 % 5000), 'p');
}

TEST(WeixinCrash, AKilledWriterLeavesWholeFiles) {
  testing::StateRoot root;
  std::mt19937 rng(20261219);
  uint64_t next = 1;
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    auto run = fileutil::testing::RunAndKill(KESTRUNE_WEIXIN_CRASH_WRITER, "files", root.path(), next, 3000, rng);
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(run.last_committed.has_value()) << "the writer never committed";

    const std::string tokens_text = ReadFileOrDie(root.Accounts() + "/crash.context-tokens.json");
    Json tokens = Json::parse(tokens_text, nullptr, false);
    ASSERT_TRUE(tokens.is_object()) << "torn token file: " << tokens_text.size() << " bytes";
    // A table the writer held at some moment: the chat's token of version v, with a
    // version entry no later than v (the two are stored one after the other).
    const std::string ctx = tokens.value("chat", "");
    const uint64_t v = std::stoull(ctx.substr(4, ctx.find('-', 4) - 4));
    EXPECT_EQ(ctx, ExpectedValue("ctx", v));
    const uint64_t version = std::stoull(tokens.value("version", "0"));
    EXPECT_LE(version, v);
    EXPECT_EQ(tokens.size(), tokens.contains("version") ? 2u : 1u);
    EXPECT_GE(v, *run.last_committed);

    auto account = loadSavedAccount("crash");
    ASSERT_TRUE(account) << account.error().Text();
    const uint64_t av = std::stoull(account->user_id);
    EXPECT_EQ(account->token, ExpectedValue("tok", av));
    EXPECT_GE(av, *run.last_committed);
    next = std::max({v, av, *run.last_committed}) + 1;
  }
}

}  // namespace
}  // namespace kestrune::bot::weixin
