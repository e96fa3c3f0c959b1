// The sensitive-content preflight through a real App: its submit paths over test
// tabs, the authorisation over the real vault with a scripted confirmer and a fake
// clock, the token's binding to tab, text, model and project, and the dialog's line.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_sensitive_preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "boot/test_util.h"
#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/mode_session_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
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
    tab->place.topic_id = "topic_1";
    tab->settings.model = "openai/gpt-x";
    tab->ctrl = std::make_shared<SubmitRecorder>();
    app_->tab_steps().AddTab(tab);
    return tab;
  }
  std::vector<std::string>& Calls(const std::shared_ptr<WorkspaceTab>& tab) {
    return std::static_pointer_cast<SubmitRecorder>(tab->ctrl)->calls;
  }
  KnowledgeDesktop& bridge() { return *app_->knowledge(); }
  Result<DesktopSensitiveSubmissionAuthorizationResult> Authorize(std::string tab, std::string text) {
    return bridge().protected_knowledge().sensitive_submissions().KnowledgeAuthorizeSensitiveSubmission({std::move(tab), std::move(text)});
  }
  std::string Token(const std::string& tab, const std::string& text) {
    auto got = Authorize(tab, text);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->authorization : "";
  }
  void SetModelSend(const std::string& policy) {
    auto vault = bridge().protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault);
    knowledge::vault::UpdateProtectedSettingsRequest update{"user_first", false, false, 60, policy};
    knowledge::vault::ProtectedSettingsMutationResult result;
    ASSERT_FALSE((*vault)->UpdateProtectedSettings(
        Context::Background(), knowledge::vault::testing::Access("settings_change", true), update, &result));
  }

  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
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

TabTurns::TrackedSubmitRequest Tracked(std::string id, std::string input, std::string authorization = "") {
  TabTurns::TrackedSubmitRequest r;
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
      {"SubmitToTab", [&](const std::string& t) { return app_->turns().SubmitToTab("t1", t); }},
      {"SubmitDisplayToTab",
       [&](const std::string& t) { return app_->turns().SubmitDisplayToTab("t1", "shown", t); }},
      {"SubmitResumeDisplayToTab",
       [&](const std::string& t) { return app_->turns().SubmitResumeDisplayToTab("t1", "shown", t); }},
      {"SubmitEditedDisplayToTab",
       [&](const std::string& t) {
         return app_->turns().SubmitEditedDisplayToTab("t1", "shown", t, "before");
       }},
      {"SteerForTab", [&](const std::string& t) { return app_->turns().SteerForTab("t1", t); }},
      {"SubmitUserTurnToTab",
       [&](const std::string& t) {
         return app_->turns().SubmitUserTurnToTab("t1", t) ? Error{} : kErrSensitiveAuthorization;
       }},
  };
  for (const Path& p : paths) {
    const size_t before = Calls(tab1_).size();
    EXPECT_TRUE(Refused(p.submit(secret))) << p.name;
    EXPECT_EQ(Calls(tab1_).size(), before) << p.name << " reached the session";
    Error clean = p.submit("hello there");
    EXPECT_FALSE(Refused(clean)) << p.name;
  }
  EXPECT_EQ(bridge().protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kNotStarted)
      << "the gate needs no knowledge base";
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("s1", "hello", "anything"))));
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("s1", secret))));
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("s1", secret, "made-up-token"))));
  EXPECT_TRUE(app_->turns().SubmitTrackedToTab("t1", Tracked("s2", "hello", " \t")));
}

// The page reaches the gate through the bound methods, which hand its refusal back
// word for word; those without a tab act for the active one. A token the page asked
// for through its own method is taken once by a tracked submission.
TEST_F(SensitivePreflightTest, TheBoundSubmitMethodsHandTheRefusalBackUnchanged) {
  shell::Methods m = app_->Methods();
  const std::string secret = "deploy with " + kKey;
  std::shared_ptr<WorkspaceTab> active = app_->tab_registry().TabByID("");
  ASSERT_NE(active, nullptr);
  // "TEXT" marks the argument the text goes into; a tracked request gets it as "input".
  struct Case {
    std::string method;
    Json args;
  };
  const Json tracked = {{"submissionId", "s"}};
  const std::vector<Case> cases = {
      {"Submit", Json::array({"TEXT"})},
      {"SubmitToTab", Json::array({"t1", "TEXT"})},
      {"SubmitDisplay", Json::array({"shown", "TEXT"})},
      {"SubmitDisplayToTab", Json::array({"t1", "shown", "TEXT"})},
      {"SubmitResumeDisplayToTab", Json::array({"t1", "shown", "TEXT"})},
      {"SubmitEditedDisplayToTab", Json::array({"t1", "shown", "TEXT", "before"})},
      {"Steer", Json::array({"TEXT"})},
      {"SteerForTab", Json::array({"t1", "TEXT"})},
      {"SubmitTrackedToTab", Json::array({"t1", tracked})},
      {"QueueTrackedToTab", Json::array({"t1", tracked})},
      {"SteerTrackedForTab", Json::array({"t1", tracked})},
  };
  auto with = [](Json args, const std::string& text) {
    for (Json& a : args) {
      if (a == "TEXT") a = text;
      if (a.is_object()) a["input"] = text;
    }
    return args;
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m.contains(c.method)) << c.method;
    const size_t before = Calls(tab1_).size() + Calls(active).size();
    auto refused = m[c.method](Context::Background(), with(c.args, secret));
    ASSERT_FALSE(refused) << c.method;
    EXPECT_EQ(refused.error().Text(), "sensitive submission requires explicit authorization") << c.method;
    EXPECT_EQ(Calls(tab1_).size() + Calls(active).size(), before) << c.method << " reached a session";
    // The test tab's session has no resume admission, so that one fails past the gate.
    EXPECT_FALSE(Refused(m[c.method](Context::Background(), with(c.args, "hello there")))) << c.method;
  }

  auto grant = m["KnowledgeAuthorizeSensitiveSubmission"](
      Context::Background(), Json::array({{{"tabId", "t1"}, {"input", secret}}}));
  ASSERT_TRUE(grant) << grant.error().Text();
  Json request = {
      {"submissionId", "s-ok"}, {"input", secret}, {"sensitiveAuthorization", (*grant)["authorization"]}};
  auto sent = m["SubmitTrackedToTab"](Context::Background(), Json::array({"t1", request}));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ((*sent)["status"], "accepted");
  EXPECT_EQ(Calls(tab1_).back(), "tracked s-ok " + secret);
  request["submissionId"] = "s-again";
  EXPECT_FALSE(m["SubmitTrackedToTab"](Context::Background(), Json::array({"t1", request}))) << "replayed";
}

TEST_F(SensitivePreflightTest, TheTrackedOperationsTakeAFreshTokenOnce) {
  const std::string secret = "deploy with " + kKey;
  using Op = Result<TabTurns::SubmissionReceipt> (TabTurns::*)(std::string_view,
                                                               const TabTurns::TrackedSubmitRequest&);
  const std::vector<std::pair<std::string, Op>> ops = {{"tracked", &TabTurns::SubmitTrackedToTab},
                                                       {"queued", &TabTurns::QueueTrackedToTab},
                                                       {"steered", &TabTurns::SteerTrackedForTab}};
  for (const auto& [name, op] : ops) {
    const std::string token = Token("t1", secret);
    auto sent = (app_->turns().*op)("t1", Tracked("id-" + name, secret, token));
    ASSERT_TRUE(sent) << name << ": " << sent.error().Text();
    EXPECT_EQ(Calls(tab1_).back(), name + " id-" + name + " " + secret);
    EXPECT_TRUE(Refused((app_->turns().*op)("t1", Tracked("again-" + name, secret, token))))
        << name << " replayed";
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
  EXPECT_FALSE(app_->turns().SubmitToTab("t1", clean));
  std::string dirty = clean;
  dirty.insert((1u << 20) + 4096, " " + kGhp + " ");
  EXPECT_TRUE(Refused(app_->turns().SubmitToTab("t1", dirty)));
  EXPECT_FALSE(SensitiveSubmissionSpans(dirty).empty());
  EXPECT_TRUE(Refused(Authorize("t1", dirty))) << "authorisation takes at most 1 MiB";
}

// Wherever a key sits against the windows' edges (the first window's end, the second
// one's start, the last bytes, a text one byte over the classifier's limit), the gate
// sees it.
TEST_F(SensitivePreflightTest, AKeyAtAWindowsEdgeIsFound) {
  std::string clean;
  while (clean.size() < (3u << 20)) clean += "plain words of a long paste, line after line.\n";
  const size_t mib = size_t{1} << 20, overlap = size_t{64} << 10;
  auto at = [&](size_t pos) { return clean.substr(0, pos) + " " + kGhp + " " + clean.substr(pos); };
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"across the first window's end", at(mib - 20)},
      {"just before the first window's end", at(mib - 1)},
      {"across the second window's start", at(mib - overlap - 10)},
      {"across the second window's end", at(2 * mib - overlap - 10)},
      {"in the last bytes", clean + " " + kGhp},
      {"one byte over the limit", clean.substr(0, mib - kGhp.size()) + " " + kGhp},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Refused(app_->turns().SubmitToTab("t1", c.text))) << c.name;
    EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("s", c.text)))) << c.name;
  }
  EXPECT_TRUE(Calls(tab1_).empty());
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
  EXPECT_EQ(confirmer_->asked.back().display_scope, "openai/gpt-x; project unlabelled; passages holding secrets: 1 (api_key)");

  EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", changed, Token("t1", secret)));
  EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t2", secret, Token("t1", secret)));
  EXPECT_TRUE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("  t1 ", secret, Token(" t1\t", secret)));
  EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, Token("t1", secret) + " "));
  {
    const std::string t = Token("t1", secret);
    tab1_->settings.model = "openai/gpt-y";
    EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "another model";
    tab1_->settings.model = "openai/gpt-x";
  }
  {
    const std::string t = Token("t1", secret);
    tab1_->place.workspace_root = home_.Join("project-b");
    EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "another project";
    tab1_->place.workspace_root.clear();
  }
  {
    const std::string t = Token("t1", secret);
    clock_.Advance(30s);
    EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "expired";
  }
  {
    const std::string t = Token("t1", secret);
    clock_.Advance(29s);
    EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", changed, t));
    EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, t)) << "a failed try spends it";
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

// Closes the protected knowledge on another thread, as at shutdown, and then tries
// every way the bridge has to open it again: none may bring a vault back for the
// dialog that is still open.
void CloseDuringDialogAndTryToReopen(KnowledgeDesktop& bridge,
                                     const std::shared_ptr<knowledge::Service>& service,
                                     const std::string& state_dir) {
  std::thread([&] {
    bridge.CloseProtectedKnowledge();
    bridge.protected_knowledge().InitializeProtectedKnowledge(service.get(), state_dir);
    EXPECT_TRUE(bridge.protected_knowledge().RetryProtectedInitializationConsented().Is(kErrProtectedKnowledgeUnavailable));
    EXPECT_TRUE(bridge.OrvelKnowledge().error().Is(kErrKnowledgeClosed));
    EXPECT_TRUE(bridge.protected_knowledge().ProtectedVaultForBridge().error().Is(kErrProtectedKnowledgeUnavailable));
    EXPECT_EQ(bridge.protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kClosed);
  }).join();
}

TEST_F(SensitivePreflightTest, AVaultClosedWhileTheDialogIsOpenStaysClosedForIt) {
  const std::string secret = "key " + kKey;
  ASSERT_FALSE(Token("t1", secret).empty()) << "the vault was ready before";
  auto service = bridge().OrvelKnowledge();
  ASSERT_TRUE(service);
  confirmer_->during = [&] { CloseDuringDialogAndTryToReopen(bridge(), *service, home_.Join("state")); };
  EXPECT_TRUE(Refused(Authorize("t1", secret))) << "the yes came after the close";
  confirmer_->during = nullptr;

  const size_t asked = confirmer_->Count();
  EXPECT_TRUE(Refused(Authorize("t1", secret)));
  EXPECT_EQ(confirmer_->Count(), asked) << "no dialog once closed";
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("late", secret))));
  EXPECT_TRUE(Calls(tab1_).empty()) << "nothing with the key reached the session";
}

// The same for a protected action's one-time capability: a confirmation that ends
// after the close gives none, and the close is not undone for it.
TEST_F(SensitivePreflightTest, AProtectedActionConfirmedAfterTheCloseGetsNoCapability) {
  auto service = bridge().OrvelKnowledge();
  ASSERT_TRUE(service);
  ASSERT_EQ(bridge().protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
  DesktopKnowledgeProtectedActionRequest request;
  request.purpose = "export";
  ASSERT_TRUE(bridge().protected_knowledge().KnowledgeConfirmProtectedAction(request)) << "the request is good while open";
  confirmer_->during = [&] { CloseDuringDialogAndTryToReopen(bridge(), *service, home_.Join("state")); };
  auto confirmed = bridge().protected_knowledge().KnowledgeConfirmProtectedAction(request);
  confirmer_->during = nullptr;
  EXPECT_FALSE(confirmed) << "a capability issued for a closed vault";
  EXPECT_EQ(confirmer_->Count(), 2u);
  EXPECT_FALSE(bridge().protected_knowledge().KnowledgeConfirmProtectedAction(request));
  EXPECT_EQ(confirmer_->Count(), 2u) << "no dialog once closed";
}

// A vault that is not ready asks nothing: a locked keyring leaves it waiting for the
// person's retry, a corrupt vault file for the next start of the program.
TEST_F(SensitivePreflightTest, AVaultThatIsNotReadyRefusesWithoutADialog) {
  const std::string secret = "key " + kKey;
  keychain_->FailWith(keychain::kErrLocked);
  EXPECT_TRUE(Refused(Authorize("t1", secret)));
  EXPECT_EQ(bridge().protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kRetryable);
  EXPECT_TRUE(Refused(Authorize("t1", secret))) << "asked again while still not ready";
  EXPECT_EQ(confirmer_->Count(), 0u) << "a dialog for a vault that is not ready";
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t1", Tracked("s1", secret))));
  EXPECT_TRUE(app_->turns().SubmitTrackedToTab("t1", Tracked("s2", "plain words")));
  EXPECT_EQ(Calls(tab1_), (std::vector<std::string>{"tracked s2 plain words"}));

  // Once the keyring answers and the person retried, the same text is asked about.
  keychain_->FailWith(Error{});
  ASSERT_FALSE(bridge().protected_knowledge().RetryProtectedInitializationConsented());
  const std::string token = Token("t1", secret);
  EXPECT_EQ(confirmer_->Count(), 1u);
  EXPECT_TRUE(app_->turns().SubmitTrackedToTab("t1", Tracked("s3", secret, token)));
  EXPECT_EQ(Calls(tab1_).back(), "tracked s3 " + secret);
}

TEST_F(SensitivePreflightTest, ACorruptVaultRefusesWithoutADialog) {
  const std::string root = ProtectedRootForStateDir(home_.Join("state"));
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  fileutil::testing::WriteFileOrDie(root + "/vault.json", "not a sealed vault", 0600);
  EXPECT_TRUE(Refused(Authorize("t1", "key " + kKey)));
  EXPECT_EQ(bridge().protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kStateLost);
  EXPECT_EQ(confirmer_->Count(), 0u);
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(root + "/vault.json"), "not a sealed vault");
}

TEST_F(SensitivePreflightTest, OutstandingTokensAreBoundedAndDieWithTheVault) {
  const std::string secret = "two keys " + kKey + " and " + kKey + "b";
  auto first = Authorize("t1", secret);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 2);
  EXPECT_EQ(first->categories, (std::vector<std::string>{"api_key"}));
  EXPECT_EQ(confirmer_->asked.back().display_scope, "openai/gpt-x; project unlabelled; passages holding secrets: 2 (api_key)");
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(Authorize("t1", secret)) << i;
  EXPECT_TRUE(Refused(Authorize("t1", secret))) << "the 129th";
  clock_.Advance(31s);
  const std::string fresh = Token("t1", secret);
  ASSERT_FALSE(fresh.empty()) << "expired ones make room";
  const std::string other = Token("t2", secret);
  bridge().CloseProtectedKnowledge();
  EXPECT_FALSE(bridge().protected_knowledge().sensitive_submissions().ConsumeSensitiveSubmissionAuthorization("t1", secret, fresh));
  EXPECT_TRUE(Refused(app_->turns().SubmitTrackedToTab("t2", Tracked("late", secret, other))));
  EXPECT_TRUE(app_->turns().SubmitTrackedToTab("t2", Tracked("clean", "plain")))
      << "clean text still goes after the close";
}

// The dialog's line is in the interface's language, with the values as they are.
TEST_F(SensitivePreflightTest, TheDialogsScopeLineFollowsTheInterface) {
  const std::string secret = "two keys " + kKey + " and " + kKey + "b";
  for (const auto& [words, want] : {std::pair{&i18n::SimplifiedChinese(), "openai/gpt-x；项目 未标注；2 段：api_key"},
                                    std::pair{&i18n::TraditionalChinese(), "openai/gpt-x；專案 未標註；2 段：api_key"}}) {
    i18n::testing::ScopedInterface shown(*words);
    ASSERT_TRUE(Authorize("t1", secret));
    EXPECT_EQ(confirmer_->asked.back().display_scope, want);
  }
}

TEST(SensitivePromptText, CleansValuesForTheDialog) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  gpt\t4\n", "gpt4"},
      {"a\xc2\xad" "b\u200bc\u202ed\ufeffe", "abcde"},
      {"a\u00a0b\u3000c", "a b c"},
      {"", "unlabelled"},
      {" \t\u200b ", "unlabelled"},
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
