// The keyring that keeps protected knowledge's key, as the page tells it, in Chromium
// against the started App whose key lives in a real gnome-keyring on a private session
// bus: a locked keyring and a service with no keyring each get their own words and the
// retry, and once the keyring is mended the retry opens protected knowledge.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "netclient/serve_test.h"
#include "pagetest/page_scenarios.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kKeyringShown = R"js(() => {
  const k = document.querySelector(".protected-panel .protected-keyring");
  return {
    hidden: k.hidden,
    text: k.querySelector(".protected-keyring-text")?.textContent ?? "",
    retry: k.querySelectorAll(".protected-retry").length,
    said: document.querySelector(".protected-panel .protected-said").textContent,
  };
})js";

class ProtectedKeyringPage : public LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
    if (keyring.error()) GTEST_SKIP() << "no keyring for the test: " << keyring.error().Text();
    ASSERT_FALSE(keyring.Reset());
  }
  void TearDown() override {
    // The next user of the shared keyring finds it whole and unlocked.
    if (!keychain::TestKeyring::Shared().error()) {
      EXPECT_FALSE(keychain::TestKeyring::Shared().Reset());
    }
    LiveApp::TearDown();
  }
  // Opens the protected section, shows what it says, and, after mend, presses the
  // retry and shows that.
  void SaysThenMends(const std::function<Error()>& mend, const std::string& words) {
    ASSERT_NO_FATAL_FAILURE(Start());
    window_.SetAnswers({.pressed_button = "继续"});
    auto before = page_.Run(Steps({Control("Protected"), WaitFor(".protected-panel .protected-keyring:not([hidden])"),
                                   Eval(kKeyringShown)}),
                            0, OutputPath("protected-keyring-closed.png"));
    ASSERT_TRUE(before) << before.error().Text();
    const Json& b = before->results[0];
    EXPECT_EQ(b["text"], words);
    EXPECT_EQ(b["retry"], 1);
    EXPECT_EQ(app_.knowledge()->protected_knowledge().ProtectedInitState(),
              desktop::ProtectedKnowledgeInitState::kRetryable);

    ASSERT_FALSE(mend());
    auto after = page_.Run(Steps({Control("Protected"), WaitFor(".protected-panel .protected-keyring:not([hidden])"),
                                  Click(".protected-keyring .protected-retry"),
                                  WaitText(".protected-panel .protected-said", "Protected knowledge is ready."),
                                  Eval(kKeyringShown)}),
                           0, OutputPath("protected-keyring-mended.png"));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_TRUE(after->results[0]["hidden"].get<bool>());
    EXPECT_TRUE(app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
  }
};

TEST_F(ProtectedKeyringPage, ALockedKeyringIsSaidAndTheRetryOpensOnceItIsUnlocked) {
  REQUIRE_BROWSER();
  if (IsSkipped()) return;
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.Lock());
  SaysThenMends([&] { return keyring.Unlock(); },
                "Protected knowledge cannot open: the keyring that keeps its key is locked. Unlock your login "
                "keyring (open Passwords and Keys and unlock “Login”), then try again.");
}

// The locked keyring's control asks the Secret Service to unlock it by its own
// prompt; on this bus no prompter can show it, so the keyring stays locked: the page
// says so, and the vault stays closed with the same way on.
TEST_F(ProtectedKeyringPage, ALockedKeyringIsAskedToUnlockAndSaysWhenItStaysLocked) {
  REQUIRE_BROWSER();
  if (IsSkipped()) return;
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.Lock());
  ASSERT_NO_FATAL_FAILURE(Start());
  window_.SetAnswers({.pressed_button = "继续"});
  auto run = page_.Run(
      Steps({Control("Protected"), WaitFor(".protected-panel .protected-keyring:not([hidden])"),
             Eval(R"js(() => document.querySelector(".protected-keyring .protected-retry").textContent)js"),
             Click(".protected-keyring .protected-retry"), WaitText(".protected-panel .protected-said", "still locked"),
             Eval(kKeyringShown)}),
      0, OutputPath("protected-keyring-still-locked.png"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0], "Unlock the keyring and try again");
  const Json& after = run->results[1];
  EXPECT_EQ(after["said"],
            "The keyring is still locked: its window asking for the keyring's password was closed or could not be "
            "shown. Unlock “Login” in Passwords and Keys, then try again.")
      << after;
  EXPECT_FALSE(after["hidden"].get<bool>());
  EXPECT_EQ(after["retry"], 1);
  EXPECT_FALSE(app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
  EXPECT_EQ(app_.knowledge()->protected_knowledge().KnowledgeProtectedVaultState(), "keyring_locked");
  EXPECT_TRUE(keychain::NewSecretServiceStore()->Unlock(Context::Background()).Is(keychain::kErrLocked))
      << "the keyring itself is still locked";
}

// The section reads the vault's state as it opens and again when the vault says it
// started. Opened on a locked keyring, the person unlocks it and the vault is started
// from elsewhere in the page (a retry through the bridge, as another view's would be):
// the section's first read, which found the keyring locked, answered only once the
// read after the start was drawn, leaves the section with no keyring alert.
TEST_F(ProtectedKeyringPage, AnEarlierVaultStateReadAnsweredLateLeavesTheVaultShownStarted) {
  REQUIRE_BROWSER();
  if (IsSkipped()) return;
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.Lock());
  // The person's own unlock, in Passwords and Keys, while the page is open.
  httplib::Server person;
  person.Get("/unlock", [&keyring](const httplib::Request&, httplib::Response& res) {
    res.status = keyring.Unlock() ? 500 : 200;
  });
  testpeers::ServeThread serving(person);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  window_.SetAnswers({.pressed_button = "继续"});
  const std::string method = "KnowledgeProtectedVaultState";
  page_.SetHeldAnswers({method});
  constexpr const char* kRetryElsewhere = R"js(async () => {
    const { capability } = await kestrune.call("KnowledgeConfirmProtectedAction", { purpose: "initialization_retry" });
    await kestrune.call("KnowledgeRetryProtectedInitialization", { capability });
    return true;
  })js";
  auto run = page_.Run(Steps({Json{{"hold", method}}, Control("Protected"), WaitFor(".protected-panel"),
                              WaitHeld(method, 1), Json{{"pass", method}},
                              Json{{"fetch", "http://127.0.0.1:" + std::to_string(port) + "/unlock"}},
                              Eval(kRetryElsewhere), WaitAnswered(method, 1), Eval(kKeyringShown),
                              NoteHandled(method), Json{{"releaseFirst", method}}, WaitHandledSinceNoted(method),
                              Eval(kKeyringShown)}),
                       0, OutputPath("protected-keyring-late-read.png"));
  ASSERT_TRUE(run) << run.error().Text();
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 5u) << r;
  for (const size_t i : {1u, 4u}) {
    EXPECT_TRUE(r[i]["hidden"].get<bool>()) << i << " " << r[i];
    EXPECT_EQ(r[i]["retry"], 0) << i << " " << r[i];
  }
  EXPECT_TRUE(app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
  // The late answer was the read that found the keyring locked.
  std::vector<std::string> answered;
  for (const Json& call : run->sent)
    if (call.value("name", "") == method) {
      const Json answer = Json::parse(call.value("answer", "{}"), nullptr, false);
      answered.push_back(answer.is_object() ? answer.value("result", "") : "");
    }
  EXPECT_NE(std::find(answered.begin(), answered.end(), "keyring_locked"), answered.end()) << Json(answered);
  EXPECT_NE(std::find(answered.begin(), answered.end(), "ready"), answered.end()) << Json(answered);
}

TEST_F(ProtectedKeyringPage, AServiceWithNoKeyringIsSaidAsSuchNotAsNoService) {
  REQUIRE_BROWSER();
  if (IsSkipped()) return;
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.DeleteDefaultCollection());
  SaysThenMends([&] { return keyring.Reset(); },
                "Protected knowledge cannot open: the keyring service is running but has no keyring to keep its key "
                "in. Make one (in Passwords and Keys, a new password keyring), then try again.");
}

}  // namespace
}  // namespace kestrune::frontend
