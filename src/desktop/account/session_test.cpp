/*
 * Checks the provider and delay functions on plain values, then drives a whole AccountSession
 * against a loopback service, a test keyring and a temporary configuration file. The fixture owns
 * what the session's callbacks reach: clock, waits, event list and path. Waits return at once and
 * move the fake clock on, so a refresh due in an hour runs immediately and the recorded delays can
 * be compared exactly. The refresh task has its own thread, so cases about its outcome block on
 * WaitForEvent before they look at the results.
 */
#include "desktop/account/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "config/api_key.h"
#include "config/providers.h"
#include "config/save.h"
#include "desktop/account/control_plane_test.h"
#include "desktop/account/managed_provider.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"
#include "i18n/testing.h"

namespace kestrune::desktop::account {
namespace {

// These cases read the account's messages as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsAccountSession =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace std::chrono_literals;

const Context kSessionCtx;

ManagedModelView Model(std::string id, bool available, int64_t window, std::vector<std::string> caps) {
  return ManagedModelView{std::move(id), "", window, std::move(caps), available};
}

// One row for each rule of the catalogue's reading: an unavailable model, a model with an unknown
// window and an untidy capability, a duplicate of it with a small window, and a known reasoning
// model.
const std::vector<ManagedModelView> kCatalogue = {
    Model("a", false, 100, {}),
    Model("b", true, 0, {" Vision "}),
    Model("b", true, 50, {}),
    Model("deepseek-v4-flash", true, 64000, {"reasoning"}),
};

TEST(ManagedProvider, FromTheCatalogue) {
  config::Config cfg;
  // The blanks and the last slash of the address must go. The second "b" is dropped whole, so its
  // window of 50 does not count and 64000 is the smallest one known.
  ASSERT_FALSE(ApplyManagedProviderConfig(&cfg, " https://cp.example.com/v1/ ", kCatalogue));
  const config::ProviderEntry* entry = config::Provider(cfg, "kestrune-managed");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, "openai");
  EXPECT_EQ(entry->base_url, "https://cp.example.com/v1");
  EXPECT_EQ(entry->models, (std::vector<std::string>{"b", "deepseek-v4-flash"}));
  EXPECT_EQ(entry->default_model, "b");
  EXPECT_EQ(entry->api_key_env, "KESTRUNE_MANAGED_ACCOUNT_SESSION");
  EXPECT_EQ(entry->context_window, 64000);
  EXPECT_EQ(entry->vision_models, std::vector<std::string>{"b"});
  ASSERT_EQ(entry->model_overrides.size(), 1u);
  const config::ProviderModelOverride& o = entry->model_overrides.at("deepseek-v4-flash");
  EXPECT_EQ(o.reasoning_protocol, "deepseek");
  EXPECT_EQ(o.supported_efforts, (std::vector<std::string>{"disabled", "high", "max"}));
  EXPECT_EQ(o.default_effort, "high");
  EXPECT_FALSE(o.vision);
  EXPECT_EQ(cfg.default_model, "kestrune-managed/b");

  // The override is the reasoning model's only when it says it reasons.
  struct Case {
    ManagedModelView model;
    std::string protocol;  // "" none
  } cases[] = {
      {Model("Kestrune/QWEN3.8-max", true, 0, {"reasoning"}), "openai"},
      {Model(" qwen3.8-max-preview ", true, 0, {" REASONING "}), "openai"},
      {Model("deepseek-v4-pro", true, 0, {"vision"}), ""},
      {Model("other-model", true, 0, {"reasoning"}), ""},
  };
  // The first two ids match in spite of prefix, case and blanks. The third is a known id without
  // the capability, the fourth has the capability but an unknown id; both must give none.
  for (const auto& c : cases) {
    auto got = ManagedModelReasoningOverride(c.model);
    EXPECT_EQ(got ? got->reasoning_protocol : "", c.protocol) << c.model.id;
  }

  config::Config untouched;
  // The span holds just the first row, which is unavailable, so the call succeeds and writes
  // nothing.
  EXPECT_FALSE(ApplyManagedProviderConfig(&untouched, "https://gw", {kCatalogue.begin(), 1}));
  EXPECT_TRUE(untouched.providers.empty());
  // A gateway of blanks is empty after trimming and fails like a missing configuration.
  EXPECT_EQ(ApplyManagedProviderConfig(&untouched, "  ", kCatalogue).Text(), "Kestrune 托管模型配置无效。");
  EXPECT_EQ(ApplyManagedProviderConfig(nullptr, "https://gw", kCatalogue).Text(),
            "Kestrune 托管模型配置无效。");
}

TEST(ManagedProvider, DefaultAccessListAndAnEarlierEntry) {
  config::ProviderEntry own;
  own.name = "own";
  own.kind = "openai";
  own.base_url = "https://api.example.com/v1";
  own.models = {"x"};
  // With this variable unset, whether the provider is usable rests on the api_key that each case
  // sets below.
  own.api_key_env = "KESTRUNE_TEST_OWN_KEY_UNSET";
  config::ProviderEntry old;
  // Carries fields that the managed entry never sets, to show that an earlier entry is replaced
  // rather than merged.
  old.name = "kestrune-managed";
  old.kind = "anthropic";
  old.models = {"hand-edited"};
  old.headers = {{"X-Hand", "1"}};
  old.thinking = "on";

  // The access lists cover the three outcomes: the name is appended to a limiting list, an empty
  // list stays empty, and a spelling with other case and blanks counts as present and is left as
  // written.
  struct Case {
    std::string name, default_model, api_key, want_default;
    std::vector<std::string> access, want_access;
  } cases[] = {
      {"usable default kept", "own/x", "sk-own", "own/x", {"own"}, {"own", "kestrune-managed"}},
      {"keyless default replaced", "own/x", "", "kestrune-managed/b", {}, {}},
      {"managed default replaced",
       "kestrune-managed/old",
       "sk-own",
       "kestrune-managed/b",
       {" KESTRUNE-managed "},
       {" KESTRUNE-managed "}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.default_model = c.default_model;
    cfg.desktop.provider_access = c.access;
    cfg.providers = {own, old};
    cfg.providers[0].api_key = c.api_key;
    ASSERT_FALSE(ApplyManagedProviderConfig(&cfg, "https://gw/v1", kCatalogue)) << c.name;
    EXPECT_EQ(cfg.default_model, c.want_default) << c.name;
    EXPECT_EQ(cfg.desktop.provider_access, c.want_access) << c.name;
    // Still two entries, with the managed one in its old place, so the checks by index below hold.
    ASSERT_EQ(cfg.providers.size(), 2u) << c.name;
    config::ProviderEntry want_own = own;
    want_own.api_key = c.api_key;
    // Compares the whole entry: the user's own provider must come through unchanged.
    EXPECT_EQ(cfg.providers[0], want_own) << c.name;
    const config::ProviderEntry& managed = cfg.providers[1];
    EXPECT_EQ(managed.kind, "openai") << "replaced whole";
    EXPECT_TRUE(managed.headers.empty());
    EXPECT_EQ(managed.thinking, "");
    EXPECT_EQ(managed.models, (std::vector<std::string>{"b", "deepseek-v4-flash"}));
  }
}

TEST(ManagedProvider, RefreshDelay) {
  const Time now = Time::Unix(1767225600);
  // 6min sits on the boundary and takes the two-minute rule; 3min and 3ns take the two-thirds
  // rule, the latter in whole nanoseconds (3 - 1 = 2). A token that has ended, even 5s ago, gives
  // zero and not a negative wait.
  struct Case {
    std::chrono::nanoseconds left, want;
  } cases[] = {
      {10min, 8min}, {6min, 4min}, {3min, 2min}, {1h, 58min}, {0s, 0s}, {-5s, 0s}, {3ns, 2ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountRefreshDelay(now.Add(c.left), now), c.want) << c.left.count();
  }
}

// Gives each case a fresh folder, service and clock, while the keyring is shared by the process. A
// case sets its routes and path first, then calls MakeSession.
class AccountSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring outlives the case, so a token left by an earlier one would make this one start
    // signed in.
    Error reset = keyring_.Reset();
    ASSERT_FALSE(reset) << reset.Text();
    char tmpl[] = "/tmp/kestrune-account-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_path_ = dir_ + "/config.toml";
  }
  void TearDown() override {
    // The session goes first, as its refresh task may still use the key and the configuration. The
    // key belongs to the process and not to the session, so it is cleared here for the next case.
    session_.reset();
    config::ClearManagedAccountAccessToken();
    std::filesystem::remove_all(dir_);
  }

  void MakeSession() {
    AccountSessionOptions o;
    o.make_client = [this] { return TestClient(service_.URL(), secrets_, &clock_); };
    // Called from the refresh task's thread, hence the lock; the name and the JSON text are joined
    // so that one string comparison checks both.
    o.emit = [this](std::string_view name, const Json& data) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + data.dump());
      cv_.notify_all();
    };
    o.start_runtime = [this] { ++runtime_starts_; };
    // Reads config_path_ at each call, so a case can move the file after the session has been
    // made.
    o.user_config_path = [this] { return config_path_; };
    o.clock = &clock_;
    o.wait = [this](const Context& ctx, std::chrono::nanoseconds d) { return waits_.Wait(ctx, d); };
    session_ = std::make_unique<AccountSession>(std::move(o));
  }
  bool WaitForEvent() {
    std::unique_lock lock(mu_);
    // The predicate also covers an event that came before the wait began. The 60s only bound a
    // failing run; they are real time, not the fake clock's.
    return cv_.wait_for(lock, 60s, [this] { return !events_.empty(); });
  }
  std::string Stored() { return secrets_->Get(kSessionCtx).value_or("<none>"); }
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& p : service_.Paths()) n += p == path;
    return n;
  }

  keychain::TestKeyring& keyring_ = keychain::TestKeyring::Shared();
  std::shared_ptr<AccountSecretStore> secrets_ =
      NewKeychainAccountSecretStore(keychain::NewSecretServiceStore(), "com.kestrune.test");
  FakeClock clock_;
  // Advances clock_ by each wait, so the session and the recorded delays share one time.
  FastWaits waits_{&clock_};
  ControlPlane service_;
  std::string dir_, config_path_;
  std::atomic<int> runtime_starts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  // Declared last and so destroyed first, while the members that its callbacks use still exist.
  std::unique_ptr<AccountSession> session_;
};

TEST_F(AccountSessionTest, SignInWritesTheProviderAndStartsTheRuntime) {
  MakeSession();
  ViewResult r = session_->AccountLogin("13800000000", "pw");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.view.authenticated);
  EXPECT_EQ(config::ManagedAccountAccessToken(), "access-1");
  EXPECT_EQ(runtime_starts_.load(), 1);
  auto cfg = config::LoadFileForEdit(config_path_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const config::ProviderEntry* entry = config::Provider(*cfg, "kestrune-managed");
  ASSERT_NE(entry, nullptr);
  // The managed provider talks to the service's address with "/v1" added, not to the account
  // endpoints.
  EXPECT_EQ(entry->base_url, service_.URL("/v1"));
  EXPECT_EQ(entry->models, std::vector<std::string>{"m1"});
  EXPECT_EQ(cfg->default_model, "kestrune-managed/m1");
  // Shutdown takes the key away but is no sign-out.
  session_->Shutdown();
  EXPECT_EQ(config::ManagedAccountAccessToken(), "");
}

TEST_F(AccountSessionTest, AFailingConfigurationWriteStartsNothing) {
  // The configuration's folder is a file: its lock cannot be made.
  std::ofstream(dir_ + "/blocked") << "x";
  config_path_ = dir_ + "/blocked/config.toml";
  MakeSession();
  // The exchange with the service succeeds and only the activation after it fails, so the result
  // holds an error and a signed-in view together.
  ViewResult r = session_->AccountLogin("13800000000", "pw");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.view.authenticated) << "the sign-in stays in the client";
  EXPECT_EQ(config::ManagedAccountAccessToken(), "");
  EXPECT_EQ(runtime_starts_.load(), 0);
  EXPECT_TRUE(waits_.Delays().empty()) << "no refresh task";

  // The next start tries the activation again.
  config_path_ = dir_ + "/config.toml";
  // No second login is needed: the client is still signed in, and bootstrap activates such a view
  // again.
  ViewResult again = session_->AccountBootstrap();
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(runtime_starts_.load(), 1);
}

TEST_F(AccountSessionTest, RefreshRetriesWhileDownAndEndsOnARefusal) {
  std::atomic<int> refreshes{0};
  service_.Route("/api/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& res) {
    // Requests 1 to 3 get 503, which the task treats as passing trouble; request 4 gets 401, which
    // ends the session.
    res.status = ++refreshes <= 3 ? 503 : 401;
  });
  MakeSession();
  ASSERT_FALSE(session_->AccountLogin("13800000000", "pw").err);
  ASSERT_TRUE(WaitForEvent());
  // The message is dumped as a JSON string, which is why it stands in quotes.
  EXPECT_EQ(events_, std::vector<std::string>{"account:session-ended \"登录状态已失效，请重新登录。\""});
  // The token lasts an hour, so the first wait is 60 - 2 = 58 minutes. Each 503 then adds a retry
  // after 15s, and the 401 adds no wait: four waits, four requests.
  EXPECT_EQ(waits_.Delays(), (std::vector<std::chrono::nanoseconds>{58min, 15s, 15s, 15s}));
  EXPECT_EQ(Count("/api/v1/auth/refresh"), 4u);
  EXPECT_EQ(config::ManagedAccountAccessToken(), "");
  EXPECT_EQ(session_->AccountClient().AccessToken(), "");
  EXPECT_FALSE(session_->AccountClient().View().authenticated);
  EXPECT_EQ(Stored(), "<none>");
  EXPECT_EQ(runtime_starts_.load(), 1) << "the runtime keeps running";
}

TEST_F(AccountSessionTest, RefreshRenewsTheKeyOnTime) {
  std::atomic<int> refreshes{0};
  service_.Route("/api/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& res) {
    // Two answers that each last ten minutes from the clock's time, then a refusal.
    const int n = ++refreshes;
    if (n > 2) {
      res.status = 401;
      return;
    }
    // The end is counted from the clock after the wait has moved it on, so each new token has its
    // full ten minutes.
    res.set_content(TokensJson("access-r" + std::to_string(n), "refresh-r", clock_.Now().Add(10min)),
                    "application/json");
  });
  MakeSession();
  ASSERT_FALSE(session_->AccountLogin("13800000000", "pw").err);
  ASSERT_TRUE(WaitForEvent());
  // 58 minutes for the sign-in's token, then 10 - 2 = 8 for each renewed one. The third refresh is
  // refused and leaves no further delay.
  EXPECT_EQ(waits_.Delays(), (std::vector<std::chrono::nanoseconds>{58min, 8min, 8min}));
}

TEST_F(AccountSessionTest, LogoutWithTheServiceUnreachableSignsOutLocally) {
  MakeSession();
  ASSERT_FALSE(session_->AccountLogin("13800000000", "pw").err);
  ASSERT_EQ(Stored(), "refresh-1");
  // From here on the service cannot be told of the sign-out, yet the logout must report success
  // and clear the key, the client's state and the stored token.
  service_.Stop();
  EXPECT_FALSE(session_->AccountLogout());
  EXPECT_EQ(config::ManagedAccountAccessToken(), "");
  EXPECT_FALSE(session_->AccountClient().View().authenticated);
  EXPECT_EQ(Stored(), "<none>");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(events_.empty()) << "a sign-out is not an ended session";
}

TEST_F(AccountSessionTest, ActivationNeedsASignedInView) {
  MakeSession();
  // The keyring is empty, so being signed out is an ordinary answer without an error. With no
  // activation the runtime stays down and the configuration file is not even created.
  ViewResult r = session_->AccountBootstrap();
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.view.authenticated);
  EXPECT_EQ(runtime_starts_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(config_path_));
}

}  // namespace
}  // namespace kestrune::desktop::account
