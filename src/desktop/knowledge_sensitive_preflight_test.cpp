// The sensitive-content preflight through a real App: its submit paths over test
// tabs, the authorisation over the real vault with a scripted confirmer and a fake
// clock, the token's binding to tab, text, model and project, and the dialog's line.
#include "desktop/knowledge_sensitive_preflight.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "boot/test_util.h"
#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_protected_testing.h"
#include "desktop/mode_session_test.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "knowledge/vault/protected_settings.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "OPENAI=sk-proj-" + std::string(24, 'a') + "Zx9";
const std::string kGhp = "ghp_aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5";

struct PreflightConfirmer final : ProtectedActionConfirmer {
  std::mutex mu;
  std::vector<ProtectedNativeConfirmationRequest> asked;
  Error answer;
  std::function<void()> during;
  Error Confirm(const ProtectedNativeConfirmationRequest& request) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(request);
    }
    if (during) during();
    return answer;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// What the tab's session was handed, in order.
class SubmitRecorder final : public testing::ModeSession {
 public:
  Result<control::SubmissionDisposition> SubmitTrackedDisplay(std::string_view id, std::string_view,
                                                              std::string_view input) override {
    calls.push_back("tracked " + std::string(id) + " " + std::string(input));
    return control::SubmissionDisposition("accepted");
  }
  Result<control::SubmissionDisposition> QueueTrackedDisplay(std::string_view id, std::string_view,
                                                             std::string_view input) override {
    calls.push_back("queued " + std::string(id) + " " + std::string(input));
    return control::SubmissionDisposition("queued");
  }
  Result<control::SubmissionDisposition> SteerTrackedDisplay(std::string_view id, std::string_view,
                                                             std::string_view input) override {
    calls.push_back("steered " + std::string(id) + " " + std::string(input));
    return control::SubmissionDisposition("guidance");
  }
  Error SubmitDisplayAcknowledged(std::string_view, std::string_view input) override {
    calls.push_back("submit " + std::string(input));
    return {};
  }
  void Steer(std::string text) override { calls.push_back("steer " + text); }
  void SubmitUserTurn(std::string_view input, std::string_view) override {
    calls.push_back("turn " + std::string(input));
  }
  void SubmitEditedDisplay(std::string_view, std::string_view input, std::string_view) override {
    calls.push_back("edited " + std::string(input));
  }
};

class SensitivePreflightTest : public boot::testing::BootTest {
 protected:
  SensitivePreflightTest() {
    WriteUserConfig();
    KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_confirmer = confirmer_;
    EXPECT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    tab1_ = Tab("t1");
    tab2_ = Tab("t2");
  }
  std::shared_ptr<WorkspaceTab> Tab(const std::string& id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->topic_id = "topic_1";
    tab->model = "openai/gpt-x";
    tab->ctrl = std::make_shared<SubmitRecorder>();
    app_->AddTab(tab);
    return tab;
  }
  std::vector<std::string>& Calls(const std::shared_ptr<WorkspaceTab>& tab) {
    return std::static_pointer_cast<SubmitRecorder>(tab->ctrl)->calls;
  }
  KnowledgeDesktop& bridge() { return *app_->knowledge(); }
  Result<DesktopSensitiveSubmissionAuthorizationResult> Authorize(std::string tab, std::string text) {
    return bridge().KnowledgeAuthorizeSensitiveSubmission({std::move(tab), std::move(text)});
  }
  std::string Token(const std::string& tab, const std::string& text) {
    auto got = Authorize(tab, text);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->authorization : "";
  }
  void SetModelSend(const std::string& policy) {
    auto vault = bridge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault);
    knowledge::vault::UpdateProtectedSettingsRequest update{"user_first", false, false, 60, policy};
    knowledge::vault::ProtectedSettingsMutationResult result;
    ASSERT_FALSE((*vault)->UpdateProtectedSettings(
        Context::Background(), knowledge::vault::testing::Access("settings_change", true), update, &result));
  }

  std::unique_ptr<App> app_ = std::make_unique<App>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<PreflightConfirmer> confirmer_ = std::make_shared<PreflightConfirmer>();
  FakeClock clock_;
  std::shared_ptr<WorkspaceTab> tab1_, tab2_;
};

bool Refused(const Error& err) { return err.Is(kErrSensitiveAuthorization); }
template <class T>
bool Refused(const Result<T>& r) {
  return !r && r.error().Is(kErrSensitiveAuthorization);
}

App::TrackedSubmitRequest Tracked(std::string id, std::string input, std::string authorization = "") {
  App::TrackedSubmitRequest r;
  r.submission_id = std::move(id);
  r.input = std::move(input);
  r.sensitive_authorization = std::move(authorization);
  return r;
}

// Every submit path of the App, clean and with a key; none of them needed the
// knowledge base open for the clean text.
TEST_F(SensitivePreflightTest, EverySubmitPathRefusesAKeyWithoutAuthorisation) {
  const std::string secret = "deploy with " + kKey;
  struct Path {
    const char* name;
    std::function<Error(const std::string&)> submit;
  };
  const std::vector<Path> paths = {
      {"SubmitToTab", [&](const std::string& t) { return app_->SubmitToTab("t1", t); }},
      {"SubmitDisplayToTab", [&](const std::string& t) { return app_->SubmitDisplayToTab("t1", "shown", t); }},
      {"SubmitResumeDisplayToTab",
       [&](const std::string& t) { return app_->SubmitResumeDisplayToTab("t1", "shown", t); }},
      {"SubmitEditedDisplayToTab",
       [&](const std::string& t) { return app_->SubmitEditedDisplayToTab("t1", "shown", t, "before"); }},
      {"SteerForTab", [&](const std::string& t) { return app_->SteerForTab("t1", t); }},
      {"SubmitUserTurnToTab",
       [&](const std::string& t) { return app_->SubmitUserTurnToTab("t1", t) ? Error{} : kErrSensitiveAuthorization; }},
  };
  for (const Path& p : paths) {
    const size_t before = Calls(tab1_).size();
    EXPECT_TRUE(Refused(p.submit(secret))) << p.name;
    EXPECT_EQ(Calls(tab1_).size(), before) << p.name << " reached the session";
    Error clean = p.submit("hello there");
    EXPECT_FALSE(Refused(clean)) << p.name;
  }
  EXPECT_EQ(bridge().ProtectedInitState(), ProtectedKnowledgeInitState::kNotStarted)
      << "the gate needs no knowledge base";
  EXPECT_TRUE(Refused(app_->SubmitTrackedToTab("t1", Tracked("s1", "hello", "anything"))));
  EXPECT_TRUE(Refused(app_->SubmitTrackedToTab("t1", Tracked("s1", secret))));
  EXPECT_TRUE(Refused(app_->SubmitTrackedToTab("t1", Tracked("s1", secret, "made-up-token"))));
  EXPECT_TRUE(app_->SubmitTrackedToTab("t1", Tracked("s2", "hello", " \t")));
}

TEST_F(SensitivePreflightTest, TheTrackedOperationsTakeAFreshTokenOnce) {
  const std::string secret = "deploy with " + kKey;
  using Op = Result<App::SubmissionReceipt> (App::*)(std::string_view, const App::TrackedSubmitRequest&);
  const std::vector<std::pair<std::string, Op>> ops = {{"tracked", &App::SubmitTrackedToTab},
                                                       {"queued", &App::QueueTrackedToTab},
                                                       {"steered", &App::SteerTrackedForTab}};
  for (const auto& [name, op] : ops) {
    const std::string token = Token("t1", secret);
    auto sent = (app_.get()->*op)("t1", Tracked("id-" + name, secret, token));
    ASSERT_TRUE(sent) << name << ": " << sent.error().Text();
    EXPECT_EQ(Calls(tab1_).back(), name + " id-" + name + " " + secret);
    EXPECT_TRUE(Refused((app_.get()->*op)("t1", Tracked("again-" + name, secret, token)))) << name << " replayed";
  }
  EXPECT_EQ(confirmer_->Count(), 3u);
  EXPECT_EQ(confirmer_->asked[0].purpose, "model_use");
  EXPECT_FALSE(confirmer_->asked[0].item.has_value());
  EXPECT_TRUE(confirmer_->asked[0].scope.empty());
}

// The classifier reads one MiB at a time; a key placed after the first is still found.
TEST_F(SensitivePreflightTest, ALongTextIsScreenedWholly) {
  std::string clean;
  while (clean.size() < (3u << 20)) clean += "plain words of a long paste, line after line.\n";
  EXPECT_FALSE(app_->SubmitToTab("t1", clean));
  std::string dirty = clean;
  dirty.insert((1u << 20) + 4096, " " + kGhp + " ");
  EXPECT_TRUE(Refused(app_->SubmitToTab("t1", dirty)));
  EXPECT_FALSE(SensitiveSubmissionSpans(dirty).empty());
  EXPECT_TRUE(Refused(Authorize("t1", dirty))) << "authorisation takes at most 1 MiB";
}

TEST_F(SensitivePreflightTest, TheTokenIsBoundToTabTextModelAndProject) {
  const std::string secret = "use " + kKey + " now";
  std::string changed = secret;
  changed[changed.size() - 1] = 'W';
  auto token = Authorize("t1", secret);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->authorization.size(), 43u);
  EXPECT_EQ(token->expires_at, clock_.Now().Add(30s).UnixMilli());
  EXPECT_EQ(token->provider, "openai");
  EXPECT_EQ(token->model, "gpt-x");
  EXPECT_EQ(token->project_id, "");
  EXPECT_EQ(token->count, 1);
  EXPECT_EQ(token->categories, (std::vector<std::string>{"api_key"}));
  EXPECT_EQ(confirmer_->asked.back().display_scope, "openai/gpt-x；项目 未标注；1 段：api_key");

  EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", changed, Token("t1", secret)));
  EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t2", secret, Token("t1", secret)));
  EXPECT_TRUE(bridge().ConsumeSensitiveSubmissionAuthorization("  t1 ", secret, Token(" t1\t", secret)));
  EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, Token("t1", secret) + " "));
  {
    const std::string t = Token("t1", secret);
    tab1_->model = "openai/gpt-y";
    EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "another model";
    tab1_->model = "openai/gpt-x";
  }
  {
    const std::string t = Token("t1", secret);
    tab1_->workspace_root = home_.Join("project-b");
    EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "another project";
    tab1_->workspace_root.clear();
  }
  {
    const std::string t = Token("t1", secret);
    clock_.Advance(30s);
    EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "expired";
  }
  {
    const std::string t = Token("t1", secret);
    clock_.Advance(29s);
    EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", changed, t));
    EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "a failed try spends it";
  }
}

TEST_F(SensitivePreflightTest, AuthorisationIsRefusedWhereThePersonCannotSayYes) {
  const std::string secret = "key " + kKey;
  EXPECT_TRUE(Refused(Authorize("t1", "nothing secret here")));
  EXPECT_TRUE(Refused(Authorize("", secret)));
  EXPECT_TRUE(Refused(Authorize("no-such-tab", secret)));
  EXPECT_TRUE(Refused(Authorize("t1", "key \xff" + kKey)));
  EXPECT_EQ(confirmer_->Count(), 0u);

  for (const std::string policy : {"never", "scoped_grants"}) {
    ASSERT_NO_FATAL_FAILURE(SetModelSend(policy));
    EXPECT_TRUE(Refused(Authorize("t1", secret))) << policy;
  }
  EXPECT_EQ(confirmer_->Count(), 0u) << "no dialog for a policy that never asks";
  ASSERT_NO_FATAL_FAILURE(SetModelSend("ask_every_time"));

  confirmer_->answer = kErrProtectedKnowledgeUnavailable;
  EXPECT_TRUE(Refused(Authorize("t1", secret)));
  confirmer_->answer = {};

  // Closed while the dialog is open: the answer comes too late.
  // The close runs on the App's own thread, as at shutdown.
  confirmer_->during = [&] { std::thread([&] { bridge().CloseProtectedKnowledge(); }).join(); };
  EXPECT_TRUE(Refused(Authorize("t1", secret)));
  confirmer_->during = nullptr;
  const size_t asked = confirmer_->Count();
  EXPECT_TRUE(Refused(Authorize("t1", secret))) << "closed: no dialog";
  EXPECT_EQ(confirmer_->Count(), asked);
}

TEST_F(SensitivePreflightTest, OutstandingTokensAreBoundedAndDieWithTheVault) {
  const std::string secret = "two keys " + kKey + " and " + kKey + "b";
  auto first = Authorize("t1", secret);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 2);
  EXPECT_EQ(first->categories, (std::vector<std::string>{"api_key"}));
  EXPECT_EQ(confirmer_->asked.back().display_scope, "openai/gpt-x；项目 未标注；2 段：api_key");
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(Authorize("t1", secret)) << i;
  EXPECT_TRUE(Refused(Authorize("t1", secret))) << "the 129th";
  clock_.Advance(31s);
  const std::string fresh = Token("t1", secret);
  ASSERT_FALSE(fresh.empty()) << "expired ones make room";
  const std::string other = Token("t2", secret);
  bridge().CloseProtectedKnowledge();
  EXPECT_FALSE(bridge().ConsumeSensitiveSubmissionAuthorization("t1", secret, fresh));
  EXPECT_TRUE(Refused(app_->SubmitTrackedToTab("t2", Tracked("late", secret, other))));
  EXPECT_TRUE(app_->SubmitTrackedToTab("t2", Tracked("clean", "plain"))) << "clean text still goes after the close";
}

TEST(SensitivePromptText, CleansValuesForTheDialog) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  gpt\t4\n", "gpt4"},
      {"a\xc2\xad" "b\u200bc\u202ed\ufeffe", "abcde"},
      {"a\u00a0b\u3000c", "a b c"},
      {"", "未标注"},
      {" \t\u200b ", "未标注"},
      {std::string(170, 'x'), std::string(160, 'x')},
      {std::string(159, 'x') + "\u4e2d\u6587", std::string(159, 'x') + "\u4e2d"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeSensitivePromptText(c.in), c.want) << c.in;
  EXPECT_LE(sanitizeSensitivePromptText(std::string(159, 'x') + "\u4e2d\u6587").size(), 163u);
}

TEST(SensitiveBinding, EveryPartIsDelimitedByItsLength) {
  const std::string key(32, 'k');
  const std::string a = sensitiveSubmissionBinding(key, "t1", "text", "p", "m", "");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, sensitiveSubmissionBinding(key, " t1\n", "text", "p", "m", ""));
  EXPECT_NE(a, sensitiveSubmissionBinding(key, "t1", "text", "pm", "", ""));
  EXPECT_NE(a, sensitiveSubmissionBinding(key, "t1", "text", "p", "", "m"));
  EXPECT_NE(a, sensitiveSubmissionBinding(std::string(32, 'j'), "t1", "text", "p", "m", ""));
}

}  // namespace
}  // namespace kestrune::desktop
