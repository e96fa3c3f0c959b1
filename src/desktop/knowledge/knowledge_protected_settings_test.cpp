// The protected settings section through the App's bound methods, over the real vault
// and the real capability table: each method spends one capability for its exact
// change, refuses a malformed change before spending anything, works only on a vault
// this run opened, asks the device owner when the vault demands it (holding no lock
// meanwhile), and tells the page nothing but the one refusal.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/hash.h"
#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/shell/recording.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

struct SettingsConfirmer final : ProtectedActionConfirmer {
  std::mutex mu;
  std::vector<ProtectedNativeConfirmationRequest> asked;
  Error Confirm(const ProtectedNativeConfirmationRequest& request) override {
    std::lock_guard lock(mu);
    asked.push_back(request);
    return {};
  }
};

// Answers as told; while_asked runs inside the dialog, as another window would.
struct SettingsAuthenticator final : PlatformProtectedAuthenticator {
  std::vector<std::string> reasons;
  Error answer;
  std::function<void()> while_asked;
  Error Authenticate(std::string_view reason) override {
    reasons.emplace_back(reason);
    if (while_asked) while_asked();
    return answer;
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProtectedSettingsMethodsTest : public boot::testing::BootTest {
 protected:
  ProtectedSettingsMethodsTest() { WriteUserConfig(); }
  ~ProtectedSettingsMethodsTest() override { app_->ShutdownForExit(); }

  // The App's own bridge with the test's keychain, clock, confirmer and authenticator;
  // open also opens the vault, as the knowledge service's first use does.
  void Prepare(bool open = true, bool scripted_owner = true) {
    KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    if (scripted_owner) seams.protected_authenticator = auth_;
    seams.protected_confirmer = confirmer_;
    ASSERT_FALSE(bridge().ReplaceSeamsForTesting(std::move(seams)));
    methods_ = app_->Methods();
    if (!open) return;
    auto vault = bridge().protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault) << vault.error().Text();
    vault_ = *vault;
  }
  KnowledgeDesktop& bridge() { return *app_->knowledge(); }

  std::string Capability(const std::string& purpose, const std::string& scope) {
    auto cap = bridge().protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = purpose, .scope = scope});
    EXPECT_TRUE(cap) << purpose << " " << scope;
    return cap ? cap->capability : "";
  }
  Result<Json> Call(const std::string& method, Json request) {
    auto it = methods_.find(method);
    if (it == methods_.end()) return Fail(Error::New("not bound: " + method));
    return it->second(Context::Background(), Json::array({std::move(request)}));
  }
  // The method called with a capability confirmed for exactly this change.
  Result<Json> Confirmed(const std::string& method, const std::string& purpose, const std::string& scope,
                         Json request) {
    request["capability"] = Capability(purpose, scope);
    return Call(method, std::move(request));
  }
  Json Read() {
    auto view = Confirmed("KnowledgeProtectedSettings", "settings_read", "settings:read", Json::object());
    EXPECT_TRUE(view) << view.error().Text();
    return view ? *view : Json();
  }
  std::string StateBytes() { return ReadAll(home_.Join("state") + "/knowledge/protected-v1/vault.json"); }
  std::string SaveItem(std::string category = "api_key") {
    auto request = knowledge::vault::testing::Request("sk-settings-secret");
    request.category = std::move(category);
    knowledge::vault::ProtectedItem item;
    EXPECT_FALSE(vault_->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"),
                                       request, &item));
    return item.id;
  }
  // A grant summary for an item of the empty project, valid for a day of real time:
  // the vault measures the expiry on its own clock.
  DesktopProtectedGrantSummary Summary(std::string item_id) {
    return {.item_id = std::move(item_id),
            .project_id = "project-a",
            .provider = "provider",
            .model = "model",
            .purpose = "send",
            .max_bytes = 4096,
            .expires_at = SystemClock().Now().Add(24h).UnixMilli()};
  }
  static Json UpdateRequest(int64_t seconds, std::string local_mode = "user_first",
                            std::string model_send = "scoped_grants") {
    return Json{{"localMode", local_mode},
                {"requireAuthenticationReveal", true},
                {"requireAuthenticationCopy", false},
                {"clipboardTimeoutSeconds", seconds},
                {"modelSend", model_send}};
  }

  shell::RecordingWindow window_;  // outlives the owners' shutdown in the destructor
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<SettingsConfirmer> confirmer_ = std::make_shared<SettingsConfirmer>();
  std::shared_ptr<SettingsAuthenticator> auth_ = std::make_shared<SettingsAuthenticator>();
  FakeClock clock_;
  shell::Methods methods_;
  std::shared_ptr<knowledge::vault::ProtectedVault> vault_;
};

bool Refused(const Result<Json>& r) {
  return !r && r.error().Text() == "protected knowledge is unavailable";
}

// The texts the page must present, from the one writer, and the canonical check that
// takes them and nothing written another way.
TEST(ProtectedSettingsScopes, TheScopeTextsAreTheWritersAndNoOtherSpelling) {
  DesktopProtectedSettingsUpdateRequest update{.local_mode = "user_first",
                                               .require_authentication_reveal = true,
                                               .require_authentication_copy = false,
                                               .clipboard_timeout_seconds = 90,
                                               .model_send = "scoped_grants"};
  EXPECT_EQ(protectedSettingsUpdateScope(update),
            "settings:update:user_first:true:false:90:scoped_grants:v1");
  for (auto bad : std::vector<std::function<void(DesktopProtectedSettingsUpdateRequest&)>>{
           [](auto& r) { r.clipboard_timeout_seconds = 4; },
           [](auto& r) { r.clipboard_timeout_seconds = 3601; },
           [](auto& r) { r.clipboard_timeout_seconds = -90; }, [](auto& r) { r.local_mode = "open"; },
           [](auto& r) { r.local_mode = " strict"; }, [](auto& r) { r.model_send = "always"; },
           [](auto& r) { r.model_send = "never:v1:x"; }}) {
    DesktopProtectedSettingsUpdateRequest r = update;
    bad(r);
    EXPECT_EQ(protectedSettingsUpdateScope(r), "")
        << r.local_mode << r.model_send << r.clipboard_timeout_seconds;
  }

  DesktopProtectedIndexPlan empty = desktopProtectedIndexConfiguration({.mode = "exact"});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.scope, "settings:index-enable:exact:e30:v1");  // "{}"
  DesktopProtectedIndexPlan two =
      desktopProtectedIndexConfiguration({.mode = "local_semantic", .categories = {"api_key", "password"}});
  EXPECT_EQ(two.scope, "settings:index-enable:local_semantic:" +
                           Base64RawURLEncode(R"({"categories":["api_key","password"]})") + ":v1");
  EXPECT_EQ(two.config.scope.categories, (std::vector<std::string>{"api_key", "password"}));
  EXPECT_TRUE(two.config.enabled);
  EXPECT_FALSE(desktopProtectedIndexConfiguration({.mode = "fuzzy"}).ok);

  DesktopProtectedGrantSummary grant{.category = "api_key",
                                     .project_id = "p",
                                     .provider = "供应商",
                                     .model = "m<&>",
                                     .purpose = "derive",
                                     .max_bytes = 10,
                                     .expires_at = 1767225600000};
  const std::string json =
      R"({"category":"api_key","projectId":"p","provider":"供应商","model":"m\u003c\u0026\u003e","purpose":"derive","maxBytes":10,"expiresAt":1767225600000})";
  EXPECT_EQ(desktopProtectedGrantScope("create", grant), "grant:create:" + Base64RawURLEncode(json) + ":v1");
  EXPECT_EQ(desktopProtectedGrantScope("revoke", grant), "grant:revoke:" + Base64RawURLEncode(json) + ":v1");
  EXPECT_EQ(desktopProtectedGrantScope("delete", grant), "");

  // Each accepted as written; a re-ordered payload, padding or the standard alphabet is not.
  for (const std::string& scope : {protectedSettingsUpdateScope(update), empty.scope, two.scope,
                                   desktopProtectedGrantScope("create", grant)}) {
    const std::string purpose = scope.starts_with("grant:") ? "grant_change" : "settings_change";
    EXPECT_TRUE(canonicalDesktopProtectedActionScope(purpose, scope).ok) << scope;
  }
  const std::string reordered =
      R"({"projectId":"p","category":"api_key","provider":"供应商","model":"m\u003c\u0026\u003e","purpose":"derive","maxBytes":10,"expiresAt":1767225600000})";
  const std::string raw_lt =
      R"({"category":"api_key","projectId":"p","provider":"供应商","model":"m<&>","purpose":"derive","maxBytes":10,"expiresAt":1767225600000})";
  for (const std::string& scope :
       {"grant:create:" + Base64RawURLEncode(reordered) + ":v1",
        "grant:create:" + Base64RawURLEncode(raw_lt) + ":v1",
        "grant:create:" + Base64RawURLEncode(json) + "=:v1",
        "settings:index-enable:local_semantic:" + Base64StdEncode(R"({"categories":["api_key"]})") + ":v1",
        "settings:index-enable:exact:" + Base64RawURLEncode(R"({"allItems":false})") + ":v1",
        std::string("settings:update:user_first:true:false:090:scoped_grants:v1")}) {
    const std::string purpose = scope.starts_with("grant:") ? "grant_change" : "settings_change";
    EXPECT_FALSE(canonicalDesktopProtectedActionScope(purpose, scope).ok) << scope;
  }

  // A summary whose JSON passes 3072 bytes has no scope at all.
  DesktopProtectedGrantSummary big = grant;
  big.model = std::string(200, 'm');
  big.provider = std::string(200, 'p');
  big.project_id = std::string(200, 'j');
  big.session_id = std::string(200, 's');
  EXPECT_NE(desktopProtectedGrantScope("create", big), "");
  big.model = std::string(250, '<');  // each written as six bytes
  big.provider = std::string(250, '>');
  big.session_id = std::string(250, '&');
  EXPECT_EQ(desktopProtectedGrantScope("create", big), "");
}

// A read spends its capability once and asks nobody; the view has the vault's
// defaults and the JSON the page reads.
TEST_F(ProtectedSettingsMethodsTest, AReadPaysOnceAndAsksNobody) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string cap = Capability("settings_read", "settings:read");
  auto view = Call("KnowledgeProtectedSettings", {{"capability", cap}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(*view, Json::parse(R"({"localMode":"user_first","requireAuthenticationReveal":false,
      "requireAuthenticationCopy":false,"clipboardTimeoutSeconds":60,
      "index":{"enabled":false,"mode":"exact","allItems":false,"itemIds":null,"categories":[],"projectIds":null},
      "modelSend":"ask_every_time","epoch":1,"grants":[],"status":"complete"})"));
  EXPECT_TRUE(Refused(Call("KnowledgeProtectedSettings", {{"capability", cap}}))) << "spent";
  EXPECT_TRUE(Refused(Call("KnowledgeProtectedSettings", Json::object())));
  EXPECT_TRUE(auth_->reasons.empty());
  ASSERT_EQ(confirmer_->asked.size(), 1u);
  EXPECT_EQ(confirmer_->asked[0].scope, "settings:read");
}

// An update outside its sets is refused before the capability or the vault is
// touched, so the person's confirmation still pays for the change they confirmed;
// that change resets the grants and the index, advances the epoch, asks the device
// owner with the settings' own words and sets the App's clipboard delay.
TEST_F(ProtectedSettingsMethodsTest, AnUpdateIsCheckedBeforeItsCapabilityAndThenApplied) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  ASSERT_NO_FATAL_FAILURE(Prepare());
  SaveItem();
  ASSERT_TRUE(Confirmed("KnowledgeEnableProtectedIndex", "settings_change",
                        "settings:index-enable:exact:" + Base64RawURLEncode(R"({"allItems":true})") + ":v1",
                        Json{{"mode", "exact"}, {"allItems", true}}));
  DesktopProtectedGrantSummary summary = Summary("");
  summary.category = "api_key";
  auto granted = Confirmed("KnowledgeCreateProtectedGrant", "grant_change",
                           desktopProtectedGrantScope("create", summary), Json(summary));
  ASSERT_TRUE(granted) << granted.error().Text();
  ASSERT_EQ((*granted)["grants"].size(), 1u);
  const Json before = Read();
  ASSERT_TRUE(before["index"]["enabled"].get<bool>());

  const std::string scope = "settings:update:user_first:true:false:90:scoped_grants:v1";
  const std::string cap = Capability("settings_change", scope);
  const std::string state = StateBytes();
  auth_->reasons.clear();
  for (const Json& bad : {UpdateRequest(4), UpdateRequest(3601), UpdateRequest(90, "open"),
                          UpdateRequest(90, "user_first", "always"), UpdateRequest(90, "user_first ")}) {
    Json request = bad;
    request["capability"] = cap;
    EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", request))) << bad;
  }
  EXPECT_EQ(StateBytes(), state) << "the vault was not touched";

  Json request = UpdateRequest(90);
  request["capability"] = cap;
  auto view = Call("KnowledgeUpdateProtectedSettings", request);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)["clipboardTimeoutSeconds"], 90);
  EXPECT_EQ((*view)["requireAuthenticationReveal"], true);
  EXPECT_EQ((*view)["modelSend"], "scoped_grants");
  EXPECT_EQ((*view)["status"], "complete");
  EXPECT_GT((*view)["epoch"].get<uint64_t>(), before["epoch"].get<uint64_t>());
  EXPECT_EQ((*view)["grants"], Json::array());
  EXPECT_EQ((*view)["index"]["enabled"], false);
  EXPECT_EQ(bridge().protected_knowledge().clipboard().ProtectedAutoClearAfter(), 90s);
  EXPECT_EQ(auth_->reasons, (std::vector<std::string>{"验证后更新受保护知识设置"}));
  EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", request))) << "spent";
}

// A capability pays only for the action and the exact change it was confirmed for,
// within its thirty seconds, and not once the App closes; a refused change leaves
// the vault as it was. Each of these spends the capability.
TEST_F(ProtectedSettingsMethodsTest, ACapabilityForAnythingElseIsRefusedAndSpent) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string update = "settings:update:strict:false:false:30:never:v1";
  Json request = UpdateRequest(30, "strict", "never");
  request["requireAuthenticationReveal"] = false;
  struct Row {
    const char* name;
    std::function<std::string()> capability;
  };
  const std::vector<Row> rows = {
      {"none", [] { return std::string(); }},
      {"made up", [] { return Base64RawURLEncode(std::string(32, 'x')); }},
      {"read", [&] { return Capability("settings_read", "settings:read"); }},
      {"other change",
       [&] { return Capability("settings_change", "settings:update:strict:false:false:31:never:v1"); }},
      {"revoke all", [&] { return Capability("settings_change", "settings:revoke-all"); }},
      {"grant", [&] { return Capability("grant_change", "grant:revoke-all"); }},
      {"expired",
       [&] {
         std::string cap = Capability("settings_change", update);
         clock_.Advance(30s);
         return cap;
       }},
  };
  const std::string state = StateBytes();
  for (const Row& row : rows) {
    Json r = request;
    r["capability"] = row.capability();
    EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", r))) << row.name;
  }
  EXPECT_EQ(StateBytes(), state);
  EXPECT_TRUE(auth_->reasons.empty());

  // The same capabilities were spent by the refusal: the read and revoke-all are gone.
  const std::string read = Capability("settings_read", "settings:read");
  Json wrong = request;
  wrong["capability"] = read;
  EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", wrong)));
  EXPECT_TRUE(Refused(Call("KnowledgeProtectedSettings", {{"capability", read}})));

  // Confirmed, then the App closes before it is spent.
  const std::string late = Capability("settings_change", update);
  request["capability"] = late;
  bridge().CloseProtectedKnowledge();
  EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", request)));
  EXPECT_EQ(StateBytes(), state);
}

// Authentication the device owner declines or fails refuses the change and leaves the
// vault as it was; while the dialog is open the App holds no lock, so another read
// goes through.
TEST_F(ProtectedSettingsMethodsTest, ADeclinedAuthenticationChangesNothingAndHoldsNoLock) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string state = StateBytes();
  for (const Error& answer : {kErrProtectedAuthenticationCancelled, kErrProtectedAuthenticationFailed}) {
    auth_->answer = answer;
    EXPECT_TRUE(Refused(Confirmed("KnowledgeDisableProtectedIndex", "settings_change",
                                  "settings:index-disable", Json::object())));
    EXPECT_TRUE(Refused(Confirmed("KnowledgeRevokeAllProtectedGrants", "settings_change",
                                  "settings:revoke-all", Json::object())));
  }
  EXPECT_EQ(StateBytes(), state);
  EXPECT_EQ(auth_->reasons.size(), 4u);

  Json seen;
  auth_->answer = {};
  auth_->while_asked = [&] { seen = Read(); };
  auto view = Confirmed("KnowledgeRevokeAllProtectedGrants", "settings_change", "settings:revoke-all",
                        Json::object());
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(seen["epoch"], 1) << "read while the dialog was open";
  EXPECT_EQ((*view)["epoch"], 2);
  EXPECT_EQ((*view)["status"], "complete");
}

// The program's own check: PAM with the user's password asked in the window's
// dialog. A cancelled dialog and a wrong password each refuse the change and leave
// the vault as it was.
TEST_F(ProtectedSettingsMethodsTest, PamRefusalsLeaveTheVaultAsItWas) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  if (std::filesystem::exists("/etc/pam.d/kestrune") || !std::filesystem::exists("/etc/pam.d/other"))
    GTEST_SKIP() << "this system's policy for the service is not the default one";
  app_->Startup(window_);
  ASSERT_NO_FATAL_FAILURE(Prepare(/*open=*/true, /*scripted_owner=*/false));
  const std::string state = StateBytes();
  for (const auto& passwords : std::vector<std::vector<std::optional<std::string>>>{
           {std::nullopt}, {"not-the-password-1", "not-the-password-2", "not-the-password-3"}}) {
    shell::RecordingWindow::Answers answers;
    answers.passwords = passwords;
    window_.SetAnswers(answers);
    const size_t asked = window_.PasswordDialogs().size();
    EXPECT_TRUE(
        Refused(Confirmed("KnowledgeUpdateProtectedSettings", "settings_change",
                          "settings:update:user_first:true:false:90:scoped_grants:v1", UpdateRequest(90))));
    ASSERT_GT(window_.PasswordDialogs().size(), asked);
    EXPECT_EQ(window_.PasswordDialogs()[asked].reason, "验证后更新受保护知识设置");
  }
  EXPECT_EQ(StateBytes(), state);
  EXPECT_EQ(bridge().protected_knowledge().clipboard().ProtectedAutoClearAfter(), 60s);
}

// The index: on for nothing chosen ("{}"), on for two categories, off again; a change
// the vault committed but could not verify comes back as a view with its status.
TEST_F(ProtectedSettingsMethodsTest, TheIndexTurnsOnForItsScopeAndOffAgain) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  SaveItem("api_key");
  SaveItem("password");
  // Nothing chosen is the scope "{}", which the vault refuses: an index must cover
  // something. The confirmation was spent on it.
  const std::string nothing = Capability("settings_change", "settings:index-enable:exact:e30:v1");
  EXPECT_TRUE(Refused(Call("KnowledgeEnableProtectedIndex",
                           {{"capability", nothing}, {"mode", "exact"}, {"itemIds", Json::array()}})));
  EXPECT_TRUE(Refused(Call("KnowledgeEnableProtectedIndex", {{"capability", nothing}, {"mode", "exact"}})));
  auto all = Confirmed("KnowledgeEnableProtectedIndex", "settings_change",
                       "settings:index-enable:exact:" + Base64RawURLEncode(R"({"allItems":true})") + ":v1",
                       Json{{"mode", "exact"}, {"allItems", true}});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ((*all)["index"]["enabled"], true);
  EXPECT_EQ((*all)["index"]["allItems"], true);

  DesktopProtectedIndexMutationRequest two{.mode = "local_semantic", .categories = {"api_key", "password"}};
  auto view = Confirmed("KnowledgeEnableProtectedIndex", "settings_change",
                        desktopProtectedIndexConfiguration(two).scope,
                        Json{{"mode", "local_semantic"}, {"categories", {"api_key", "password"}}});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)["index"], Json::parse(R"({"enabled":true,"mode":"local_semantic","allItems":false,
      "itemIds":null,"categories":["api_key","password"],"projectIds":null})"));
  // The confirmed scope names two categories; a request for one more is another change.
  EXPECT_TRUE(Refused(Confirmed(
      "KnowledgeEnableProtectedIndex", "settings_change", desktopProtectedIndexConfiguration(two).scope,
      Json{{"mode", "local_semantic"}, {"categories", {"api_key", "password", "token"}}})));

  // A directory where the index file is cannot be removed: the vault commits the
  // change, says its last step did not finish, and the page gets the view.
  const std::string index =
      home_.Join("state") + "/knowledge/protected-v1/" + std::string(knowledge::vault::kProtectedIndexName);
  std::filesystem::remove(index);
  ASSERT_TRUE(std::filesystem::create_directory(index));
  fileutil::testing::WriteFileOrDie(index + "/inside", "x", 0600);
  auto off = Confirmed("KnowledgeDisableProtectedIndex", "settings_change", "settings:index-disable",
                       Json::object());
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ((*off)["index"]["enabled"], false);
  EXPECT_EQ((*off)["status"], "committed_verification_incomplete");
  EXPECT_EQ(Read()["index"]["enabled"], false);
  // An update meets the same directory: its settings still reach the running App.
  Json update = UpdateRequest(120);
  auto changed = Confirmed("KnowledgeUpdateProtectedSettings", "settings_change",
                           "settings:update:user_first:true:false:120:scoped_grants:v1", update);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ((*changed)["status"], "committed_verification_incomplete");
  EXPECT_EQ((*changed)["clipboardTimeoutSeconds"], 120);
  EXPECT_EQ(bridge().protected_knowledge().clipboard().ProtectedAutoClearAfter(), 120s);
}

// Grants: created with letters beyond ASCII and markup in the model, listed, revoked
// by their nine fields; a grant of an item the vault does not hold, one too large to
// name and one of two the page cannot tell apart are refused.
TEST_F(ProtectedSettingsMethodsTest, GrantsAreCreatedListedAndRevokedByWhatTheyName) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  ASSERT_NO_FATAL_FAILURE(Prepare());
  SaveItem();
  DesktopProtectedGrantSummary s = Summary("");
  s.category = "api_key";
  s.provider = "供应商";
  s.model = "m<&>\"x\"";
  auto created = Confirmed("KnowledgeCreateProtectedGrant", "grant_change",
                           desktopProtectedGrantScope("create", s), Json(s));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ((*created)["status"], "complete");
  ASSERT_EQ((*created)["grants"].size(), 1u);
  EXPECT_EQ((*created)["grants"][0], Json(s));
  EXPECT_EQ(auth_->reasons, (std::vector<std::string>{"验证后更新受保护知识设置"}));

  // The listed grant, sent back as it came, is what a revoke names.
  Json listed = Read()["grants"][0];
  DesktopProtectedGrantSummary back;
  ASSERT_FALSE(FromJson(listed, &back));
  const std::string state = StateBytes();
  DesktopProtectedGrantSummary other = back;
  other.max_bytes = 4095;
  EXPECT_TRUE(Refused(Confirmed("KnowledgeRevokeProtectedGrant", "grant_change",
                                desktopProtectedGrantScope("revoke", other), Json(other))))
      << "no such grant";
  EXPECT_TRUE(Refused(Confirmed("KnowledgeRevokeProtectedGrant", "grant_change",
                                desktopProtectedGrantScope("create", back), listed)))
      << "a create's capability";
  EXPECT_EQ(StateBytes(), state);
  auto revoked = Confirmed("KnowledgeRevokeProtectedGrant", "grant_change",
                           desktopProtectedGrantScope("revoke", back), listed);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ((*revoked)["grants"], Json::array());

  // An item id of the right form that the vault does not hold; a summary too large to
  // name; a purpose outside the two.
  DesktopProtectedGrantSummary forged = Summary("protected-ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(Refused(Confirmed("KnowledgeCreateProtectedGrant", "grant_change",
                                desktopProtectedGrantScope("create", forged), Json(forged))));
  DesktopProtectedGrantSummary big = s;
  big.model = std::string(250, '<');
  big.provider = std::string(250, '>');
  big.session_id = std::string(250, '&');
  Json big_request = Json(big);
  big_request["capability"] = Capability("grant_change", desktopProtectedGrantScope("create", s));
  EXPECT_TRUE(Refused(Call("KnowledgeCreateProtectedGrant", big_request)));
  Json odd = Json(s);
  odd["purpose"] = "keep";
  odd["capability"] = big_request["capability"];
  EXPECT_TRUE(Refused(Call("KnowledgeCreateProtectedGrant", odd)));
  // Neither reached the capability: it still pays for the change it was confirmed for.
  Json again = Json(s);
  again["capability"] = big_request["capability"];
  EXPECT_TRUE(Call("KnowledgeCreateProtectedGrant", again));

  // Two grants whose expiries differ below the millisecond have one summary.
  const int64_t expiry = Summary("").expires_at;
  for (int64_t extra_ns : {100000, 200000}) {
    knowledge::vault::ProtectedScopedGrant out;
    knowledge::vault::CreateProtectedScopedGrantRequest twin{
        .Category = "password",
        .ProjectID = "project-a",
        .Provider = "p",
        .Model = "m",
        .Purpose = "derive",
        .MaxBytes = 10,
        .ExpiresAt = Time::UnixMilli(expiry).Add(std::chrono::nanoseconds(extra_ns)),
        .Now = SystemClock().Now()};
    ASSERT_FALSE(vault_->CreateProtectedScopedGrant(
        Context::Background(), knowledge::vault::testing::Access("grant_change", true), twin, &out));
  }
  Json grants = Read()["grants"];
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[1], grants[2]);
  DesktopProtectedGrantSummary twin;
  ASSERT_FALSE(FromJson(grants[1], &twin));
  EXPECT_TRUE(Refused(Confirmed("KnowledgeRevokeProtectedGrant", "grant_change",
                                desktopProtectedGrantScope("revoke", twin), grants[1])));
  EXPECT_EQ(Read()["grants"].size(), 3u);
}

// Hostile requests through the bound methods: malformed arguments, values that try to
// change the scope's shape, capabilities in another spelling, fields the page does
// not own. Each is refused with the one error, none spends the confirmation of the
// valid change or touches the vault, and what the vault then stores is exactly what
// was confirmed.
TEST_F(ProtectedSettingsMethodsTest, HostileRequestsAreRefusedAndWhatRunsIsWhatWasConfirmed) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string scope = "settings:update:user_first:true:false:90:scoped_grants:v1";
  const std::string cap = Capability("settings_change", scope);
  auto update = [&](std::function<void(Json&)> edit) {
    Json r = UpdateRequest(90);
    r["capability"] = cap;
    edit(r);
    return r;
  };
  const std::string state = StateBytes();
  const auto& m = methods_.at("KnowledgeUpdateProtectedSettings");
  for (const Json& args : {Json::object(), Json::array(), Json::array({"capability"}), Json::array({nullptr}),
                           Json::array({Json::array()})}) {
    EXPECT_TRUE(Refused(m(Context::Background(), args))) << args;
  }
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> rows = {
      {"seconds as text", [](Json& r) { r["clipboardTimeoutSeconds"] = "90"; }},
      {"seconds with a fraction", [](Json& r) { r["clipboardTimeoutSeconds"] = 90.5; }},
      {"seconds too large", [](Json& r) { r["clipboardTimeoutSeconds"] = 1e30; }},
      {"flag as text", [](Json& r) { r["requireAuthenticationReveal"] = "true"; }},
      {"mode with a NUL", [](Json& r) { r["localMode"] = std::string("user_first\0", 11); }},
      {"mode carrying more fields",
       [](Json& r) { r["localMode"] = "user_first:true:false:90:scoped_grants:v1"; }},
      {"policy carrying the version", [](Json& r) { r["modelSend"] = "scoped_grants:v1"; }},
      {"capability padded", [&](Json& r) { r["capability"] = cap + "="; }},
      {"capability with blanks", [&](Json& r) { r["capability"] = " " + cap; }},
      {"capability as a list", [&](Json& r) { r["capability"] = Json::array({cap}); }},
      {"capability in the standard alphabet",
       [&](Json& r) {
         std::string other = cap;
         for (char& c : other) c = c == '-' ? '+' : c == '_' ? '/' : c;
         if (other == cap) other += "+";
         r["capability"] = other;
       }},
  };
  for (const auto& [name, edit] : rows)
    EXPECT_TRUE(Refused(Call("KnowledgeUpdateProtectedSettings", update(edit)))) << name;
  EXPECT_EQ(StateBytes(), state);
  EXPECT_TRUE(auth_->reasons.empty());
  // Keys the page does not own change nothing that runs; the confirmation still pays.
  auto view = Call("KnowledgeUpdateProtectedSettings", update([](Json& r) {
                     r["epoch"] = 99;
                     r["grants"] = Json::array({{{"category", "password"}}});
                     r["index"] = {{"enabled", true}, {"allItems", true}};
                   }));
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)["epoch"], 2);
  EXPECT_EQ((*view)["grants"], Json::array());
  EXPECT_EQ((*view)["index"]["enabled"], false);

  // Grants that are not the one confirmed, or not grants at all.
  SaveItem();
  DesktopProtectedGrantSummary s = Summary("");
  s.category = "api_key";
  const std::string grant_cap = Capability("grant_change", desktopProtectedGrantScope("create", s));
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> grants = {
      {"an item path", [](Json& r) { r["itemId"] = "../../vault.json"; }},
      {"a project with blanks", [](Json& r) { r["projectId"] = " project-a"; }},
      {"a provider with a line break", [](Json& r) { r["provider"] = "provider\nother"; }},
      {"no bytes", [](Json& r) { r["maxBytes"] = 0; }},
      {"too many bytes", [](Json& r) { r["maxBytes"] = kProtectedGrantMaxBytes + 1; }},
      {"an expiry before 1970", [](Json& r) { r["expiresAt"] = -1; }},
      {"a purpose with a blank", [](Json& r) { r["purpose"] = "send "; }},
      {"an unknown category", [](Json& r) { r["category"] = "secret"; }},
      {"another model", [](Json& r) { r["model"] = "model-2"; }},
  };
  for (const auto& [name, edit] : grants) {
    Json r = Json(s);
    r["capability"] = grant_cap;
    edit(r);
    EXPECT_TRUE(Refused(Call("KnowledgeCreateProtectedGrant", r))) << name;
  }
  // The last row had a canonical scope of its own, so it spent the capability: a new
  // one pays for the grant, whose stored fields are those confirmed, whatever else
  // the request carried.
  Json r = Json(s);
  r["capability"] = Capability("grant_change", desktopProtectedGrantScope("create", s));
  r["id"] = "grant-chosen-by-the-page";
  r["epoch"] = 1;
  auto made = Call("KnowledgeCreateProtectedGrant", r);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ((*made)["grants"].size(), 1u);
  EXPECT_EQ((*made)["grants"][0], Json(s));
  auto stored =
      vault_->GetProtectedSettings(Context::Background(), knowledge::vault::testing::Access("settings_read"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Grants().size(), 1u);
  EXPECT_NE(stored->Grants()[0].id, "grant-chosen-by-the-page");
  EXPECT_TRUE(desktopProtectedGrantMatchesSummary(stored->Grants()[0], s));

  // An index mode that tries to carry a scope, and entries the vault does not know.
  EXPECT_TRUE(Refused(Confirmed("KnowledgeEnableProtectedIndex", "settings_change",
                                "settings:index-enable:exact:e30:v1", Json{{"mode", "exact:e30"}})));
  DesktopProtectedIndexMutationRequest unknown{.mode = "exact", .categories = {"secret"}};
  EXPECT_TRUE(Refused(Confirmed("KnowledgeEnableProtectedIndex", "settings_change",
                                desktopProtectedIndexConfiguration(unknown).scope,
                                Json{{"mode", "exact"}, {"categories", {"secret"}}})));
  EXPECT_FALSE(Read()["index"]["enabled"].get<bool>());
}

// Before this run opened protected knowledge every method refuses, and none opens it.
TEST_F(ProtectedSettingsMethodsTest, NothingOpensTheVault) {
  ASSERT_NO_FATAL_FAILURE(Prepare(/*open=*/false));
  DesktopProtectedGrantSummary s = Summary("");
  s.category = "api_key";
  const std::vector<std::tuple<std::string, std::string, std::string, Json>> calls = {
      {"KnowledgeProtectedSettings", "settings_read", "settings:read", Json::object()},
      {"KnowledgeUpdateProtectedSettings", "settings_change",
       "settings:update:user_first:true:false:90:scoped_grants:v1", UpdateRequest(90)},
      {"KnowledgeEnableProtectedIndex", "settings_change", "settings:index-enable:exact:e30:v1",
       Json{{"mode", "exact"}}},
      {"KnowledgeDisableProtectedIndex", "settings_change", "settings:index-disable", Json::object()},
      {"KnowledgeRevokeAllProtectedGrants", "settings_change", "settings:revoke-all", Json::object()},
      {"KnowledgeCreateProtectedGrant", "grant_change", desktopProtectedGrantScope("create", s), Json(s)},
      {"KnowledgeRevokeProtectedGrant", "grant_change", desktopProtectedGrantScope("revoke", s), Json(s)},
  };
  for (const auto& [method, purpose, scope, request] : calls)
    EXPECT_TRUE(Refused(Confirmed(method, purpose, scope, request))) << method;
  EXPECT_EQ(bridge().protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kNotStarted);
  EXPECT_EQ(keychain_->gets(), 0);
  EXPECT_TRUE(auth_->reasons.empty());
}

}  // namespace
}  // namespace kestrune::desktop
