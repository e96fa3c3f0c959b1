// The connection views the page and the install code read, and the standard
// bot-settings access over an App with real tabs: who may reach the bot settings,
// and when a grant made earlier stops holding.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/env.h"
#include "bot/weixin/weixin.h"
#include "config/credentials.h"
#include "desktop/bots/bot_owners_test_util.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/bots/bot_views.h"
#include "desktop/settings/bot_access.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

// Both ids are always filled, so a test can look for their values in output that must not hold
// them.
config::BotConnectionConfig BotViewConnection(std::string provider, std::string secret_env, std::string token_env) {
  config::BotConnectionConfig c;
  c.id = "c1";
  c.provider = std::move(provider);
  c.credential.app_id = "cli_app_id_1";
  c.credential.account_id = "acct-1";
  c.credential.app_secret_env = std::move(secret_env);
  c.credential.token_env = std::move(token_env);
  return c;
}

// Fills the fields that must stay out of the JSON with recognizable values, then checks both
// sides: they are absent from the text and still present in the view in memory.
TEST(BotConnectionViews, TheJSONFormHoldsNoIDsMappingsOrLastError) {
  config::BotConnectionConfig c = BotViewConnection("feishu", "FEISHU_VIEW_BOT_APP_SECRET", "");
  c.last_error = "token rejected";
  c.tool_approval_mode = " Full-Access ";
  // Filled by position; the seventh and eighth values, scope and workspace root, are left empty
  // for the scope check at the end.
  c.session_mappings.push_back({"chat-1", "path:/s.jsonl", "auto", "dm", "u1", "", "", "", "t"});
  const Json j = Json(BotConnectionViews({c}));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  const std::string text = j.dump();
  // The quotes around the key make this match a whole JSON key, not a part of a longer word or
  // value.
  for (const char* key : {"appId", "accountId", "sessionMappings", "lastError"})
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  EXPECT_EQ(text.find("cli_app_id_1"), std::string::npos);
  EXPECT_EQ(text.find("acct-1"), std::string::npos);
  EXPECT_EQ(j[0]["toolApprovalMode"], "yolo");
  EXPECT_EQ(j[0]["credential"]["appSecretEnv"], "FEISHU_VIEW_BOT_APP_SECRET");
  // An empty list must stay an array, not become null.
  EXPECT_EQ(Json(BotConnectionViews({})).dump(), "[]");
  // Kept in memory for the install and diagnosis code.
  BotConnectionView v = BotConnectionViewOf(c);
  EXPECT_EQ(v.credential.app_id, "cli_app_id_1");
  EXPECT_EQ(v.last_error, "token rejected");
  ASSERT_EQ(v.session_mappings.size(), 1u);
  // Neither the mapping nor the connection has a root and the scope is empty, so the mapping falls
  // back to "global".
  EXPECT_EQ(v.session_mappings[0].scope, "global");
}

TEST(BotConnectionViews, SecretAvailabilityModesAndMappingScopes) {
  fileutil::testing::TempDir state;
  // Names with no value are unset for the test, so a variable of the machine running it cannot
  // decide a case. With both homes in the temporary directory, no account saved elsewhere should
  // be found.
  ScopedEnv env({{"KESTRUNE_STATE_HOME", state.path()},
                 {"KESTRUNE_HOME", state.path()},
                 {"WEIXIN_BOT_TOKEN", std::nullopt},
                      {"VIEW_UNSET_BOT_APP_SECRET", std::nullopt},
                      {"VIEW_BLANK_BOT_APP_SECRET", "   "},
                      {"VIEW_STORED_BOT_APP_SECRET", std::nullopt}});
  config::InstallCredentialStoreLookup();  // as the program's start does
  // The same name is unset in the environment above, so a true result for it can come only from
  // the store.
  config::Credentials().Set("VIEW_STORED_BOT_APP_SECRET", "s3cret-value", "/nonexistent/.env");
  // The saved WeChat account is answered by the adapter's account files; none is
  // saved yet.
  struct Case {
    const char* name;
    config::BotConnectionConfig conn;
    bool want;
  } cases[] = {
      {"a named unset secret decides alone", BotViewConnection("weixin", "VIEW_UNSET_BOT_APP_SECRET", ""), false},
      {"no secret, unset token: the saved account", BotViewConnection("weixin", "", "WEIXIN_BOT_TOKEN"),
       false},
      {"a secret of blanks", BotViewConnection("feishu", "VIEW_BLANK_BOT_APP_SECRET", ""), false},
      {"a secret held only by the credential store", BotViewConnection("feishu", "VIEW_STORED_BOT_APP_SECRET", ""),
       true},
      {"nothing named", BotViewConnection("qq", "", ""), false},
  };
  // Runs before any account is saved; the second case expects false for that reason and turns true
  // further down.
  for (const auto& c : cases) EXPECT_EQ(BotCredentialSecretSet(c.conn), c.want) << c.name;
  // Once a QR login saved the account, a connection without a token of its own has it.
  const bot::weixin::LoginResult login{"acct-1", "ilink-token", "", "wx-user"};
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(bot::weixin::SaveLoginResult(&login));
  // The token variable is still unset, so this passes through to the account saved under acct-1,
  // the id the helper gives each connection.
  EXPECT_TRUE(BotCredentialSecretSet(BotViewConnection("weixin", "", "WEIXIN_BOT_TOKEN")));
  EXPECT_FALSE(BotCredentialSecretSet(BotViewConnection("weixin", "VIEW_UNSET_BOT_APP_SECRET", "")))
      << "a named secret still decides alone";
  config::Credentials().Remove("VIEW_STORED_BOT_APP_SECRET");
  EXPECT_FALSE(BotEnvIsSet("VIEW_STORED_BOT_APP_SECRET")) << "a cleared secret is gone at once";
  EXPECT_FALSE(BotEnvIsSet("   "));

  // Case and surrounding blanks do not matter, but the hyphen does: "full access" with a space is
  // unknown and gives an empty mode, as "never" does.
  struct ModeCase {
    const char* in;
    const char* want;
  } modes[] = {{" Full-Access ", "yolo"}, {"Bypass", "yolo"}, {"FULL", "yolo"}, {"ask", "ask"},
               {" Auto", "auto"},       {"full access", ""}, {"", ""},         {"never", ""}};
  for (const auto& m : modes) EXPECT_EQ(NormalizeBotConnectionToolApprovalMode(m.in), m.want) << m.in;

  // The scope is compared with its case, so "Project" does not count, and without a root the
  // result is "global". Surrounding blanks are trimmed, as the third check shows.
  EXPECT_EQ(BotMappingScope("Project", ""), "global");
  EXPECT_EQ(BotMappingWorkspaceRoot("Project", "  "), "");
  EXPECT_EQ(BotMappingScope(" project ", ""), "project");
  // The first mapping has no root and takes /conn/root, which alone makes it a project mapping.
  // The second keeps its own root, trimmed to /own, and that overrides its "global" scope.
  auto views = BotSessionMappingViews({{"chat", "s", "auto", "dm", "u", "", "", "", "t"},
                                       {"chat2", "s", "auto", "dm", "u", "", "global", " /own ", "t"}},
                                      "/conn/root");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].scope, "project");
  EXPECT_EQ(views[0].workspace_root, "/conn/root");
  EXPECT_EQ(views[1].scope, "project") << "its own root wins";
  EXPECT_EQ(views[1].workspace_root, "/own");
}

class BotAccessTest : public testing::SettingsScopeTestOver<testing::BotOwners> {};

// The last argument of AddTab opens the tab in student mode, so no grant is ever given here.
TEST_F(BotAccessTest, AStudentTabIsRefusedAtTheFirstCheckAndTheOlderViewsShowNoBots) {
  auto tab = AddTab("t1", "project", MakeDir("w"), true);
  Result<BotSettingsAuthority> got = app_.bot_pages().AuthorizeStandardBotSettingsAccess();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrBotSettingsUnavailable));
  EXPECT_TRUE(app_.bot_pages().RequireStandardBotSettingsAccess().Is(kErrBotSettingsUnavailable));
  // Values that differ from the defaults, so a section equal to the empty one proves that neither
  // was copied into it.
  config::BotConfig bot;
  bot.enabled = true;
  bot.model = "a/b";
  const Json empty = BotSettingsViewJson(config::BotConfig{}, nullptr);
  EXPECT_EQ(app_.bot_pages().ProjectLegacyBotSettings(BotSettingsAuthority(), true, bot, nullptr), empty)
      << "the older settings views fill no bot section";
  EXPECT_EQ(app_.settings().writes().Settings().at("bot"), empty);
}

// The grant is taken while the tab is ordinary and the same tab is switched afterwards, so a check
// made only when granting would miss the change.
TEST_F(BotAccessTest, ATabSwitchedToStudentModeLosesTheAccessAtTheRevalidation) {
  auto tab = AddTab("t1", "project", MakeDir("w"));
  BotSettingsAuthority authority = *app_.bot_pages().AuthorizeStandardBotSettingsAccess();
  ASSERT_TRUE(authority.has_value());
  EXPECT_FALSE(app_.bot_pages().RevalidateStandardBotSettingsAccess(authority));
  SettingsScopeTestPeer::SetStudentMode(app_, *tab, true);
  EXPECT_TRUE(
      app_.bot_pages().RevalidateStandardBotSettingsAccess(authority).Is(kErrBotSettingsUnavailable));
  // Shows that the refusal comes before the callback, not after it has already run.
  bool ran = false;
  Error lease = app_.bot_pages().WithStandardBotSettingsReadLease(authority, [&] {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(lease.Is(kErrBotSettingsUnavailable));
  EXPECT_FALSE(ran);
  config::BotConfig bot;
  bot.model = "a/b";
  EXPECT_EQ(app_.bot_pages().ProjectLegacyBotSettings(authority, false, bot, nullptr),
            BotSettingsViewJson(config::BotConfig{}, nullptr))
      << "a lost grant shows the empty section";
  // The status call is given no grant, yet it is refused as well while the student tab is there.
  auto status = app_.bot_pages().BotRuntimeStatus();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kErrBotSettingsUnavailable));
}

TEST_F(BotAccessTest, AGrantWithNoTabHoldsOnlyUntilAStudentTabIsOpened) {
  BotSettingsAuthority none = *app_.bot_pages().AuthorizeStandardBotSettingsAccess();
  // The call succeeded, but the grant is empty: it records that there was no tab to bind to, which
  // differs from a refusal.
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(app_.bot_pages().RevalidateStandardBotSettingsAccess(none)) << "still no tab";
  auto view = app_.bot_pages().BotRuntimeStatus();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->status, "stopped");
  auto student = AddTab("t1", "project", MakeDir("w"), true);
  // The empty grant was valid a moment ago; the newly opened student tab is enough to end it, for
  // the plain check and for the lease alike.
  EXPECT_TRUE(app_.bot_pages().RevalidateStandardBotSettingsAccess(none).Is(kErrBotSettingsUnavailable));
  EXPECT_TRUE(app_.bot_pages()
                  .WithStandardBotSettingsReadLease(none, [] { return Error(); })
                  .Is(kErrBotSettingsUnavailable));
  // The same grant value is checked again after the refusal, so the answer follows the tabs as
  // they are now and a failed check does not use the grant up.
  SettingsScopeTestPeer::SetStudentMode(app_, *student, false);
  EXPECT_FALSE(app_.bot_pages().RevalidateStandardBotSettingsAccess(none))
      << "an ordinary tab would pass the first check";
}

TEST_F(BotAccessTest, ATabBeingOpenedWaitsForTheLeasedOperation) {
  BotSettingsAuthority none = *app_.bot_pages().AuthorizeStandardBotSettingsAccess();
  // The first promise reports that the callback has been entered; the second keeps it there until
  // the test lets go.
  std::promise<void> inside, release;
  std::future<void> released = release.get_future();
  // Atomic because the opening thread writes it while the leased callback may read it.
  std::atomic<bool> opened{false};
  std::thread lease([&] {
    Error err = app_.bot_pages().WithStandardBotSettingsReadLease(none, [&] {
      inside.set_value();
      released.wait();
      // The opening tab could not have taken the App lock meanwhile.
      return opened.load() ? Error::New("tab opened during the lease") : Error();
    });
    EXPECT_FALSE(err) << err.Text();
  });
  // The opening thread must not start before the lease is held, or the tab could be added first
  // and the empty grant would be checked against a different set of tabs.
  inside.get_future().wait();
  std::thread open([&] {
    AddTab("t1", "project", MakeDir("w"));
    // Set only after AddTab has returned, so a true value seen inside the callback would mean the
    // tab got in during the lease.
    opened = true;
  });
  // Has to come before the joins: the callback waits for this signal, so joining the lease thread
  // first would never end.
  release.set_value();
  lease.join();
  open.join();
  // The opening was only delayed, not refused: after both joins the tab exists and is active.
  EXPECT_TRUE(opened.load());
  EXPECT_NE(app_.tab_registry().ActiveTab(), nullptr);
}

}  // namespace
}  // namespace kestrune::desktop
