// The bot's secret lookup (the credentials store before the environment) and the
// logger that carries its own attributes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "bot/credential.h"
#include "bot/logger.h"
#include "config/api_key.h"

namespace kestrune::bot {
namespace {

// The installed lookup and the environment variable both outlive a test's body, so TearDown clears
// them to keep one test's secret from answering in the next.
class StoredCredentials : public ::testing::Test {
 protected:
  void TearDown() override {
    config::SetStoredCredentialLookup({});
    (void)Unsetenv("KESTRUNE_TEST_BOT_SECRET");
  }
  void Store(std::string value) {
    // The lambda holds its own copy of value because it is called after Store has returned.
    config::SetStoredCredentialLookup(
        [value](std::string_view name) -> std::optional<config::StoredCredential> {
          if (name != "KESTRUNE_TEST_BOT_SECRET" || value.empty()) return std::nullopt;
          return config::StoredCredential{value, {}};
        });
  }
};

TEST_F(StoredCredentials, StoreBeforeEnvironment) {
  EXPECT_EQ(CredentialValue("KESTRUNE_TEST_BOT_SECRET"), "");
  ASSERT_FALSE(Setenv("KESTRUNE_TEST_BOT_SECRET", "from-env"));
  EXPECT_EQ(CredentialValue("KESTRUNE_TEST_BOT_SECRET"), "from-env");
  // The variable still holds from-env here, so the next check proves the store wins rather than
  // merely filling a gap.
  Store("from-store");
  EXPECT_EQ(CredentialValue("KESTRUNE_TEST_BOT_SECRET"), "from-store");
  ASSERT_FALSE(Unsetenv("KESTRUNE_TEST_BOT_SECRET"));
  EXPECT_EQ(CredentialValue("KESTRUNE_TEST_BOT_SECRET"), "from-store");
  // Blank names return before either source is asked.
  EXPECT_EQ(CredentialValue("  "), "");
  EXPECT_EQ(CredentialValue(""), "");
}

TEST(BotLogger, FixedAttributesLeadEveryRecord) {
  log::ScopedCapture capture(log::Level::kInfo);
  Logger base = Logger().With("platform", "feishu");
  // Setting platform again replaces feishu in its first position, so the record reads
  // platform=lark connection=c1, with no second platform entry.
  Logger conn = base.With("connection", "c1").With("platform", "lark");
  base.Info("hello", {{"n", 3}});
  conn.Warn("second");
  // The capture starts at info, so this debug record must leave no text.
  base.Debug("below the level");
  const std::string text = capture.Text();
  EXPECT_NE(text.find("level=INFO msg=hello platform=feishu n=3"), std::string::npos) << text;
  EXPECT_NE(text.find("level=WARN msg=second platform=lark connection=c1"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
  // Deriving conn left base untouched: it still has only platform, and n belonged to a single
  // record.
  EXPECT_EQ(base.Attributes().size(), 1u);
}

}  // namespace
}  // namespace kestrune::bot
