/*
 * Runs recording and checking of trust on real files: path spelling, links, damaged content,
 * parallel writers and a missing home. Most tests hand the home override to each call; two set
 * environment variables instead and pass an empty override. The last one goes through
 * configuration loading with a TrustStore installed, to show that a recorded root changes what a
 * load returns.
 */
#include "hook/trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "config/load.h"
#include "fileutil/test_util.h"
#include "hook/hook_test_util.h"

namespace kestrune::hook {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using testing::HookHome;

bool HasPlugin(const config::Config& cfg, const std::string& name) {
  for (const config::PluginEntry& p : cfg.plugins)
    if (p.name == name) return true;
  return false;
}

class TrustTest : public ::testing::Test {
 protected:
  // The root has to exist before a test runs, because trustKey resolves links only in a path that
  // is there and otherwise settles for the absolute form.
  TrustTest() { std::filesystem::create_directories(home_.Root()); }
  std::string File() const { return ReadFileOrDie(TrustPath(home_.Override())); }
  HookHome home_;
};

TEST_F(TrustTest, RelativeAndAbsoluteFormsAreOneEntry) {
  const std::string ov = home_.Override();
  EXPECT_FALSE(IsTrusted(home_.Root(), ov));
  // The current directory belongs to the whole process, so the results are kept in variables and
  // asserted only after it is restored; an ASSERT that returned earlier would leave later tests in
  // the temporary directory.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(home_.Tmp());
  const Error err = Trust("work/./", ov);
  const bool relative = IsTrusted("work", ov);
  std::filesystem::current_path(before);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(relative);
  EXPECT_TRUE(IsTrusted(home_.Root(), ov));
  EXPECT_FALSE(IsTrusted(home_.Root() + "/sub", ov)) << "trust does not reach below";
  // This test creates no such directory, so the key is the absolute path with no links resolved.
  // It sorts after the root, which is its prefix, and that fixes the order in the expected text
  // below.
  ASSERT_FALSE(Trust(home_.Root() + "-b", ov));
  EXPECT_EQ(File(), "{\n  \"projects\": {\n    \"" + home_.Root() + "\": true,\n    \"" + home_.Root() +
                        "-b\": true\n  }\n}");
  EXPECT_EQ(ModeOf(TrustPath(ov)), 0644);
  EXPECT_EQ(ModeOf(home_.Product()), 0755);
}

TEST_F(TrustTest, EmptyPathAndHostileFiles) {
  const std::string ov = home_.Override();
  ASSERT_FALSE(Trust("", ov));
  EXPECT_FALSE(std::filesystem::exists(TrustPath(ov))) << "an empty path touches nothing";
  EXPECT_FALSE(IsTrusted("", ov));

  struct Case {
    std::string file;
    bool trusted;
  } cases[] = {
      {"not json", false},
      {"[]", false},
      {R"({"projects":{"ROOT":"yes"}})", false},
      {R"({"projects":{"ROOT":false}})", false},
      {R"({"projects":{"other":"x","ROOT":true}})", true},
  };
  // ROOT, four characters long, is swapped for the real root, which is known only at run time. The
  // string "yes" is skipped by readTrust as no boolean, false is read but does not count as trust,
  // and in the last case the bad neighbour leaves the good entry alone.
  for (Case& c : cases) {
    const size_t at = c.file.find("ROOT");
    if (at != std::string::npos) c.file.replace(at, 4, home_.Root());
    HookHome::Write(TrustPath(ov), c.file);
    EXPECT_EQ(IsTrusted(home_.Root(), ov), c.trusted) << c.file;
  }
  HookHome::Write(TrustPath(ov), "not json");
  ASSERT_FALSE(Trust(home_.Root(), ov));
  EXPECT_TRUE(IsTrusted(home_.Root(), ov)) << "a spoiled file is replaced by one holding the new entry";
}

TEST_F(TrustTest, ALinkCarriesNoTrust) {
  const std::string ov = home_.Override();
  const std::string other = home_.Tmp() + "/other";
  const std::string link = home_.Tmp() + "/link";
  std::filesystem::create_directories(other);
  std::filesystem::create_directory_symlink(home_.Root(), link);
  ASSERT_FALSE(Trust(link, ov));
  EXPECT_TRUE(IsTrusted(home_.Root(), ov)) << "recorded under the link's target";
  EXPECT_TRUE(IsTrusted(link, ov));
  // The file still holds the old target's path, while the link now resolves to the other
  // directory, which has no entry.
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(other, link);
  EXPECT_FALSE(IsTrusted(link, ov)) << "re-pointing the link moves no trust";
}

TEST_F(TrustTest, NoProductHomeTrustsNothing) {
  ScopedEnv env({{"KESTRUNE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(TrustPath(""), "");
  // An Error converts to true when it holds a failure, so this expects Trust to report the missing
  // home and not to succeed silently.
  EXPECT_TRUE(Trust(home_.Root(), ""));
  EXPECT_FALSE(IsTrusted(home_.Root(), ""));
  // Joining an empty home with the file name would give a relative path, and the record would land
  // in the current directory.
  EXPECT_FALSE(std::filesystem::exists("trust.json"));
}

TEST_F(TrustTest, ConcurrentTrustKeepsEveryEntry) {
  const std::string ov = home_.Override();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread records a path of its own, so one lost update shows up as one missing entry. The
    // counter is captured by value, since by reference a thread could see it after the loop has
    // moved on.
    threads.emplace_back([&, i] { EXPECT_FALSE(Trust(home_.Root() + "/p" + std::to_string(i), ov)); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsTrusted(home_.Root() + "/p" + std::to_string(i), ov)) << i;
}

TEST_F(TrustTest, InstalledStoreReleasesHeldBackServers) {
  // The store and the Trust call below both use an empty override, so these variables are what
  // leads them to the same trust file.
  ScopedEnv env({{"HOME", home_.Override()},
                 {"KESTRUNE_HOME", home_.Product()},
                 {"KESTRUNE_STATE_HOME", home_.Tmp() + "/state"},
                 {"KESTRUNE_CACHE_HOME", home_.Tmp() + "/cache"},
                 {"KESTRUNE_CREDENTIALS_STORE", std::nullopt}});
  HookHome::Write(home_.Root() + "/.mcp.json",
                  R"({"mcpServers":{"local":{"command":"node","args":["s.js"]}}})");
  auto previous = config::SetWorkspaceTrust(std::make_shared<TrustStore>());
  Result<config::Config> before = config::LoadForRoot(home_.Root());
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(before->held_back.empty());
  EXPECT_FALSE(HasPlugin(*before, "local"));

  ASSERT_FALSE(Trust(home_.Root(), ""));
  // The store installed above is asked again and reads the file afresh, so the second load sees
  // the new entry without another install.
  Result<config::Config> after = config::LoadForRoot(home_.Root());
  config::SetWorkspaceTrust(previous);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->held_back.empty());
  EXPECT_TRUE(HasPlugin(*after, "local"));
}

}  // namespace
}  // namespace kestrune::hook
