// Protected knowledge in the page against the started App and its real vault: every
// action goes through the back end's native dialog (answered by the recording
// window), a value shows only in the reveal field and leaves the page on "hide", a
// copy reaches the clipboard and is cleared again by the back end, a cancelled
// confirmation does nothing, a failed start can be retried, and a message holding a
// key reaches the model only after its own dialog.
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/hash.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "i18n/testing.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "knowledge/vault/protected_settings.h"
#include "platform/ownerauth/scripted.h"

namespace kestrune::frontend {
namespace {

// The back end's dialogs and messages read as the Simplified Chinese interface writes
// them, the bytes these cases press and compare.
const ::testing::Environment* const kChineseTextsScenariosProtected =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;  // NOLINT: the rows read as steps

const std::string kProtectedValue = "sk-proj-page-value-0123456789abcdef";
const std::string kProtectedKeyMessage = "deploy with OPENAI=sk-proj-" + std::string(24, 'q') + "Zx9 today";
constexpr const char* kNotSent = "Sending messages failed: The message was not sent";
const std::string kLooksRefused =
    "sensitive submission requires explicit authorization sensitive-authorization-required </script><b>x</b> "
    "\"quoted\" 'single' one\u2028two";

// Whether the secret is anywhere in the document: its markup, its fields' values, the
// title and the page's storage.
constexpr const char* kValueAnywhere = R"js((secret) => {
  const inputs = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
  const places = [document.documentElement.outerHTML, document.title, ...inputs,
                  JSON.stringify(Object.assign({}, localStorage)), JSON.stringify(Object.assign({}, sessionStorage))];
  return places.some((p) => p.includes(secret));
})js";

constexpr const char* kRevealed = R"js(() => {
  const f = document.querySelector(".protected-revealed input");
  return f ? {type: f.type, autocomplete: f.getAttribute("autocomplete"), value: f.value} : null;
})js";

constexpr const char* kComposerText = R"js(() => document.querySelector("#composer textarea").value)js";

// The bridge's parts the rows replace: the keyring in memory, and the clearing
// timer, which waits until the row lets it fire.
struct ProtectedWorld {
  std::shared_ptr<desktop::testing::MemoryKeychain> keychain = std::make_shared<desktop::testing::MemoryKeychain>();
  // The device owner's answers: cancelled first, then authenticated.
  std::shared_ptr<ownerauth::testing::ScriptedAuthenticator> owner;
  std::mutex mu;
  std::condition_variable cv;
  bool fire = false;
  // While set, every vault write is put in place and then fails its final check.
  std::atomic<bool> unverified{false};
};
ProtectedWorld* world = nullptr;

void UseProtectedWorld(Scenarios& s) {
  static ProtectedWorld the_world;
  world = &the_world;
  world->keychain = std::make_shared<desktop::testing::MemoryKeychain>();
  world->owner = std::make_shared<ownerauth::testing::ScriptedAuthenticator>(
      std::vector<int32_t>{ownerauth::kCancelled, ownerauth::kAuthenticated});
  {
    std::lock_guard lock(world->mu);
    world->fire = false;
  }
  world->unverified = false;
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_vault_options.emplace().write_hooks.verify_final = [](fileutil::File&) -> Error {
    return world->unverified.load() ? Error::New("final check refused by the test") : Error{};
  };
  seams.protected_credential_store = [] { return world->keychain; };
  seams.protected_authenticator = desktop::NewPlatformProtectedAuthenticator(world->owner);
  seams.protected_clipboard_wait = [](const Context& ctx, std::chrono::milliseconds) {
    // Registered before the lock: on a context already ended it runs at once, here.
    auto reg = ctx.OnDone([] {
      std::lock_guard l(world->mu);
      world->cv.notify_all();
    });
    std::unique_lock lock(world->mu);
    world->cv.wait(lock, [&] { return world->fire || ctx.Done(); });
    return world->fire && !ctx.Done();
  };
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

void Press(Scenarios& s, const std::string& button) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = button;
  s.window_.SetAnswers(std::move(answers));
}

std::vector<knowledge::vault::ProtectedItem> VaultItems(Scenarios& s) {
  auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
  EXPECT_TRUE(vault) << vault.error().Text();
  std::vector<knowledge::vault::ProtectedItem> items;
  if (vault) {
    EXPECT_FALSE((*vault)->SearchProtected(Context::Background(), knowledge::vault::testing::Access("metadata_search"),
                                           "", &items));
  }
  return items;
}

void SetModelSend(Scenarios& s, const std::string& policy) {
  auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << vault.error().Text();
  knowledge::vault::UpdateProtectedSettingsRequest update{"user_first", false, false, 60, policy};
  knowledge::vault::ProtectedSettingsMutationResult result;
  ASSERT_FALSE((*vault)->UpdateProtectedSettings(
      Context::Background(), knowledge::vault::testing::Access("settings_change", true), update, &result));
}

std::vector<std::string> DialogMessages(Scenarios& s) {
  std::vector<std::string> out;
  for (const auto& d : s.window_.MessageDialogs()) out.push_back(d.message);
  return out;
}

Json FillValue(const std::string& label, const std::string& text) {
  return Json{{"fill", {"input[aria-label='" + label + "']", text}}};
}

const Scenario kProtectedRows[] = {
    // Saved after "继续", found by a search, revealed into the hidden field and
    // removed by "hide", then copied: the clipboard holds it until the back end's
    // timer clears it. The value is in no node of the page but the reveal field.
    {"ASavedItemIsFoundRevealedHiddenAndCopied",
     [](Scenarios& s) { Press(s, "继续"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), FillValue("Protected service", "GitHub"),
             FillValue("Protected value", kProtectedValue), Click(".protected-save"),
             WaitText(".protected-said", "The item was saved."), Eval(kValueAnywhere, kProtectedValue),
             Click(".protected-search-go"), WaitText(".protected-said", "1 protected item found."),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Eval(kRevealed),
             Click(".protected-hide"), WaitGone(".protected-revealed"), Eval(kValueAnywhere, kProtectedValue),
             Click(".protected-item .protected-copy"), WaitFor(".notice")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0], false) << "after the save";
       EXPECT_EQ(runs[0].results[1], (Json{{"type", "password"}, {"autocomplete", "off"}, {"value", kProtectedValue}}));
       EXPECT_EQ(runs[0].results[2], false) << "after hide";
       EXPECT_EQ(runs[0].errors, Json::array());
       const auto items = VaultItems(s);
       ASSERT_EQ(items.size(), 1u);
       EXPECT_EQ(items[0].service, "GitHub");
       auto dialogs = DialogMessages(s);
       ASSERT_EQ(dialogs.size(), 4u);
       EXPECT_TRUE(dialogs[0].starts_with("是否保存这个受保护条目")) << dialogs[0];
       EXPECT_TRUE(dialogs[1].starts_with("是否读取受保护条目的本机元数据")) << dialogs[1];
       EXPECT_TRUE(dialogs[2].starts_with("是否显示这个受保护值")) << dialogs[2];
       EXPECT_TRUE(dialogs[2].find("服务：GitHub") != std::string::npos) << dialogs[2];
       EXPECT_TRUE(dialogs[3].starts_with("是否复制这个受保护值")) << dialogs[3];
       auto copied = s.window_.ReadClipboardText();
       ASSERT_TRUE(copied);
       EXPECT_EQ(*copied, kProtectedValue);
       {
         std::lock_guard lock(world->mu);
         world->fire = true;
       }
       world->cv.notify_all();
       EXPECT_TRUE(desktop::testing::WaitUntil([&] {
         auto now = s.window_.ReadClipboardText();
         return now && now->empty();
       })) << "the copied value was never cleared";
       // No answer of the page's calls but the reveal's carried the value.
       for (const Json& e : runs[0].sent) {
         if (e["name"] == "KnowledgeRevealProtected") continue;
         EXPECT_EQ(e.value("answer", "").find(kProtectedValue), std::string::npos) << e["name"];
       }
     },
     "The value was copied.", [](Scenarios& s) { UseProtectedWorld(s); }},
    // An item saved earlier is deleted from the list, and the access history lists
    // who did what to it, with no value anywhere.
    {"ADeletedItemLeavesTheListAndTheHistoryShowsIt",
     [](Scenarios& s) {
       Press(s, "继续");
       auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
       ASSERT_TRUE(vault) << vault.error().Text();
       knowledge::vault::ProtectedItem item;
       ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"),
                                            knowledge::vault::testing::Request(kProtectedValue), &item));
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), Click(".protected-search-go"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-delete"),
             WaitText(".protected-said", "The item was deleted."), WaitCount(".protected-item", 0),
             Click(".protected-audit-go"), WaitFor(".protected-audit-table"),
             Eval(R"js(() => [...document.querySelectorAll(".protected-audit-table tr")].slice(1).map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent)))js"),
             Eval(kValueAnywhere, kProtectedValue)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_TRUE(VaultItems(s).empty());
       const Json& rows = runs[0].results[0];
       ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows;
       bool deleted = false;
       for (const Json& r : rows) {
         EXPECT_EQ(r[0], "trusted_local_user") << r;
         deleted = deleted || r[1] == "delete" || r[1] == "deleted";
       }
       EXPECT_TRUE(deleted) << rows;
       EXPECT_EQ(runs[0].results[1], false);
       auto dialogs = DialogMessages(s);
       ASSERT_EQ(dialogs.size(), 3u);
       EXPECT_TRUE(dialogs[1].starts_with("是否删除这个受保护条目")) << dialogs[1];
       EXPECT_TRUE(dialogs[2].starts_with("是否查看受保护知识审计")) << dialogs[2];
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // The vault puts a save and then a delete in place but cannot finish checking
    // either: the page tells the person each happened, and that the check did not
    // finish, rather than a plain success or a failure.
    {"AChangeTheVaultCouldNotVerifyIsShownAsSuch",
     [](Scenarios& s) {
       Press(s, "继续");
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       world->unverified = true;
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), FillValue("Protected service", "GitHub"),
             FillValue("Protected value", kProtectedValue), Click(".protected-save"),
             WaitText(".protected-said", "The item was saved, but the vault's final check did not finish."),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-delete"),
             WaitText(".protected-said", "The item was deleted, but the vault's final check did not finish."),
             WaitCount(".protected-item", 0), Eval(kValueAnywhere, kProtectedValue)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       world->unverified = false;
       EXPECT_EQ(runs[0].results[0], false);
       EXPECT_TRUE(VaultItems(s).empty()) << "the delete was committed";
       std::vector<std::string> kinds;
       for (const Json& e : runs[0].sent) {
         if (e["name"] == "KnowledgeSaveProtected" || e["name"] == "KnowledgeDeleteProtected")
           kinds.push_back(e["name"].get<std::string>() + " " + e.value("answer", ""));
       }
       ASSERT_EQ(kinds.size(), 2u);
       EXPECT_NE(kinds[0].find("committed_verification_incomplete"), std::string::npos) << kinds[0];
       EXPECT_NE(kinds[1].find("committed_verification_incomplete"), std::string::npos) << kinds[1];
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // An item kept "strict" asks the device owner before it shows: cancelled, the
    // page says the reveal did not happen and shows no value; authenticated, it shows.
    {"AStrictItemShowsOnlyAfterTheOwnerAuthenticated",
     [](Scenarios& s) {
       Press(s, "继续");
       auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
       ASSERT_TRUE(vault) << vault.error().Text();
       auto request = knowledge::vault::testing::Request(kProtectedValue);
       request.policy.local_mode = "strict";
       knowledge::vault::ProtectedItem item;
       ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save", true),
                                            request, &item));
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), Click(".protected-search-go"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "Revealing the value did not happen"), Eval(kValueAnywhere, kProtectedValue),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Eval(kRevealed)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], false);
       EXPECT_EQ(runs[0].results[1]["value"], kProtectedValue);
       EXPECT_EQ(world->owner->Reasons(),
                 (std::vector<std::string>{"验证后显示受保护知识", "验证后显示受保护知识"}));
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // The device owner's refusal in words: a closed password window says so, and a
    // password PAM refused (three wrong ones) says the password was wrong, never that
    // protected knowledge is unavailable; nothing is shown either time.
    {"AWrongOwnerPasswordIsSaidToBeWrong",
     [](Scenarios& s) {
       Press(s, "继续");
       auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
       ASSERT_TRUE(vault) << vault.error().Text();
       auto request = knowledge::vault::testing::Request(kProtectedValue);
       request.policy.local_mode = "strict";
       knowledge::vault::ProtectedItem item;
       ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save", true),
                                            request, &item));
       // Cancelled, authenticated, then a wrong password.
       world->owner->Push(ownerauth::kFailed);
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), Click(".protected-search-go"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "the password window was closed without a password"),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Click(".protected-hide"),
             WaitGone(".protected-revealed"), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "Revealing the value did not happen: the password you typed was not accepted"),
             Eval(kValueAnywhere, kProtectedValue), Eval(R"js(() => document.querySelector(".protected-said").textContent)js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], false);
       EXPECT_EQ(runs[0].results[1].get<std::string>().find("unavailable"), std::string::npos) << runs[0].results[1];
       EXPECT_EQ(world->owner->Reasons().size(), 3u);
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // A protected change made elsewhere marks the shown list out of date instead of
    // searching again (a search is a dialog the person did not ask for); "search
    // again" shows it.
    {"AChangeElsewhereMarksTheListOutOfDate",
     [](Scenarios& s) { Press(s, "继续"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), FillValue("Protected value", kProtectedValue),
             Click(".protected-save"), WaitText(".protected-said", "The item was saved."), Click(".protected-search-go"),
             // The saved row is listed before the search answers: the change below
             // must come after the search, which would otherwise clear its mark.
             WaitText(".protected-said", "1 protected item found."), WaitCount(".protected-item", 1), Eval(R"js(() => kestrune.call("KnowledgeConfirmProtectedAction", {purpose: "save"})
                 .then((c) => kestrune.call("KnowledgeSaveProtected", {capability: c.capability, category: "password", secret: "an-other-value"}))
                 .then(() => true))js"),
             WaitFor(".protected-stale:not([hidden])"), Click(".protected-stale button"),
             WaitCount(".protected-item", 2), WaitFor(".protected-stale[hidden]")})},
     [](Scenarios& s, const std::vector<BrowserRun>&) { EXPECT_EQ(VaultItems(s).size(), 2u); },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // "取消" at the confirmation: nothing saved, the page says so and the field is empty.
    {"ACancelledSaveDoesNothing",
     [](Scenarios& s) { Press(s, "取消"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), FillValue("Protected value", kProtectedValue),
             Click(".protected-save"), WaitText(".protected-said", "was not carried out"),
             Eval(kValueAnywhere, kProtectedValue)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], false);
       EXPECT_TRUE(VaultItems(s).empty());
       EXPECT_EQ(DialogMessages(s).size(), 1u);
       for (const Json& e : runs[0].sent) EXPECT_NE(e["name"], "KnowledgeSaveProtected");
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // The keyring fails at the start: every action is refused; once it works again,
    // "try again" starts protected knowledge and the search works.
    {"AFailedStartIsRetried",
     [](Scenarios& s) {
       Press(s, "继续");
       world->keychain->FailWith(Error::New("the keyring is locked"));
       ASSERT_FALSE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"), Click(".protected-search-go"),
             WaitText(".protected-said", "did not happen: protected knowledge is unavailable."),
             WaitFor(".protected-retry")}),
      Steps({Control("Protected"), WaitFor(".protected-panel"), Click(".protected-search-go"),
             WaitFor(".protected-retry"), Click(".protected-retry"),
             WaitText(".protected-said", "Protected knowledge is ready."), Click(".protected-search-go"),
             WaitText(".protected-said", "No protected item found.")})},
     [](Scenarios& s, const std::vector<BrowserRun>&) {
       EXPECT_EQ(s.app_.knowledge()->protected_knowledge().ProtectedInitState(), desktop::ProtectedKnowledgeInitState::kReady);
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); },
     [](Scenarios&, size_t) { world->keychain->FailWith({}); }},
    // The vault's key is kept but its state file is gone: the section says the saved
    // items cannot be found, a retry never makes a vault, and only the new start the
    // person chose (confirmed in its own dialog) does; then the vault works.
    {"ALostVaultWaitsForTheNewStartThePersonChose",
     [](Scenarios& s) {
       Press(s, "继续");
       EXPECT_FALSE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       EXPECT_EQ(s.app_.knowledge()->protected_knowledge().ProtectedInitState(),
                 desktop::ProtectedKnowledgeInitState::kStateLost);
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel"),
             WaitText(".protected-lost", "cannot find its saved items"), Click(".protected-lost-new"),
             WaitText(".protected-said", "A new, empty vault was started."), Click(".protected-search-go"),
             WaitText(".protected-said", "No protected item found."),
             Eval("() => document.querySelector('.protected-lost').hidden")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], true);
       EXPECT_EQ(s.app_.knowledge()->protected_knowledge().ProtectedInitState(), desktop::ProtectedKnowledgeInitState::kReady);
       auto dialogs = DialogMessages(s);
       ASSERT_FALSE(dialogs.empty());
       EXPECT_TRUE(dialogs[0].starts_with("是否放弃无法读取的受保护知识状态")) << dialogs[0];
     },
     nullptr,
     [](Scenarios& s) {
       UseProtectedWorld(s);
       // The key a vault made before: the vault existed, and its state file is gone.
       ASSERT_FALSE(world->keychain->Set(Context::Background(), desktop::ProtectedMasterKeyService(),
                                         desktop::kProtectedMasterKeyAccount, Base64StdEncode(std::string(32, 'k'))));
     }},
    // A message that only reads like the refusal of a secret (its English words, its
    // kind's name, markup, quotes, a line separator) holds none: the page asks for no
    // authorisation and no dialog, and the model receives it once, as typed.
    {"AMessageQuotingTheSensitiveRefusalGoesStraightThrough",
     [](Scenarios& s) {
       Press(s, "继续");
       s.model_.Push(Answer("", {"Noted."}));
     },
     {Steps({Type(kLooksRefused), WaitCount(".turn-end", 1), WaitText(".msg-user", "explicit authorization")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(DialogMessages(s), std::vector<std::string>{});
       ASSERT_EQ(s.model_.Requests().size(), 1u);
       // The request writes markup's angle brackets and the line separator as escapes.
       std::string sent;
       for (char c : Json(kLooksRefused).dump())
         sent += c == '<' ? std::string("\\u003c") : c == '>' ? std::string("\\u003e") : std::string(1, c);
       const std::string separator = "\u2028";
       sent.replace(sent.find(separator), separator.size(), "\\u2028");
       EXPECT_NE(s.Request(0).find(sent), std::string::npos) << s.Request(0);
       size_t tracked = 0;
       for (const Json& e : runs[0].sent) {
         EXPECT_NE(e["name"], "KnowledgeAuthorizeSensitiveSubmission");
         if (e["name"] == "SubmitTrackedToTab") ++tracked;
       }
       EXPECT_EQ(tracked, 1u);
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // A message holding a key is refused, the dialog names the tab's model and the
    // kind of secret, and after "继续" the model receives exactly that text.
    {"AMessageWithAKeyGoesAfterItsDialog",
     [](Scenarios& s) {
       Press(s, "继续");
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
       s.model_.Push(Answer("", {"Deployed."}));
     },
     {Steps({Type(kProtectedKeyMessage), WaitCount(".turn-end", 1), WaitText(".msg-user", "deploy with")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto dialogs = DialogMessages(s);
       ASSERT_EQ(dialogs.size(), 1u);
       EXPECT_TRUE(dialogs[0].starts_with("是否按当前敏感策略向当前模型发送这些敏感内容")) << dialogs[0];
       EXPECT_NE(dialogs[0].find("loop/m；项目 "), std::string::npos) << dialogs[0];
       EXPECT_NE(dialogs[0].find("1 段：api_key"), std::string::npos) << dialogs[0];
       ASSERT_EQ(s.model_.Requests().size(), 1u);
       EXPECT_NE(s.Request(0).find(Json(kProtectedKeyMessage).dump()), std::string::npos) << s.Request(0);
       std::vector<Json> tracked;
       for (const Json& e : runs[0].sent)
         if (e["name"] == "SubmitTrackedToTab") tracked.push_back(e["args"][1]);
       ASSERT_EQ(tracked.size(), 2u);
       EXPECT_FALSE(tracked[0].contains("sensitiveAuthorization"));
       EXPECT_EQ(tracked[1]["input"], kProtectedKeyMessage);
       EXPECT_NE(tracked[1]["submissionId"], tracked[0]["submissionId"]);
       EXPECT_EQ(tracked[1]["sensitiveAuthorization"].get<std::string>().size(), 43u);
     },
     nullptr, [](Scenarios& s) { UseProtectedWorld(s); }},
    // "取消", and a vault whose policy never sends: the text comes back into the box,
    // the notice says why, and the model receives nothing.
    {"ADeclinedKeyComesBackIntoTheBox",
     [](Scenarios& s) {
       Press(s, "取消");
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
     },
     {Steps({Type(kProtectedKeyMessage), WaitFor(".notice"), Eval(kComposerText)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], kProtectedKeyMessage);
       EXPECT_EQ(DialogMessages(s).size(), 1u);
       EXPECT_TRUE(s.model_.Requests().empty());
     },
     kNotSent, [](Scenarios& s) { UseProtectedWorld(s); }},
    // In a Simplified Chinese interface the notice of a declined message says it in
    // Chinese, and turns to English with a language chosen while it shows.
    {"InSimplifiedChineseTheNoticeOfAMessageNotSentTurnsWithTheLanguage",
     [](Scenarios& s) {
       Press(s, "取消");
       ASSERT_TRUE(s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge());
     },
     {Steps({Type(kProtectedKeyMessage), WaitFor(".notice-warn"),
             Eval(R"js(() => document.querySelector(".notice-warn").textContent)js"), Click(".open-settings"),
             WaitFor("#settings:not([hidden]) .settings-nav-item"), Click(".settings-nav-item[data-page=general]"),
             WaitFor("[data-field=general-language]"), WaitFor(".settings-status:not([data-pending])"),
             Json{{"select", {"[data-field=general-language]", "en"}}},
             WaitText("#settings .settings-header h1", "Settings"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             WaitText(".notice-warn", "The message was not sent"),
             Eval(R"js(() => document.querySelector(".notice-warn").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u) << r;
       EXPECT_NE(r[0].get<std::string>().find("发送消息失败：消息未发送：含有秘密（密钥、密码、令牌）的文本只有在你于列出模型的对话框中确认后才能发送"),
                 std::string::npos)
           << r[0];
       EXPECT_NE(r[1].get<std::string>().find(std::string(kNotSent) + ": text holding secrets (keys, passwords, tokens)"),
                 std::string::npos)
           << r[1];
       EXPECT_EQ(r[1].get<std::string>().find("消息"), std::string::npos) << r[1];
       EXPECT_EQ(DialogMessages(s).size(), 1u);
       EXPECT_TRUE(s.model_.Requests().empty());
     },
     // The notice as it reads at the end, in English.
     kNotSent, [](Scenarios& s) {
       UseProtectedWorld(s);
       WalkLanguageInConfig(s.Dir("config") + "/config.toml", "zh");
     }},
    {"WithThePolicyNeverNoDialogIsShown",
     [](Scenarios& s) {
       Press(s, "继续");
       SetModelSend(s, "never");
     },
     {Steps({Type(kProtectedKeyMessage), WaitFor(".notice"), Eval(kComposerText)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0], kProtectedKeyMessage);
       EXPECT_TRUE(DialogMessages(s).empty());
       EXPECT_TRUE(s.model_.Requests().empty());
     },
     kNotSent, [](Scenarios& s) { UseProtectedWorld(s); }},
};

class ProtectedScenarios : public Scenarios {};
TEST_P(ProtectedScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, ProtectedScenarios, ::testing::ValuesIn(kProtectedRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
