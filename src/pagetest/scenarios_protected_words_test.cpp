// Protected knowledge in the person's words, in Chromium against the started App and
// its real vault (its key in memory, the device owner scripted): the list says why it
// is empty after a start and offers the one control that lists the items, an item's
// policy reads in words, the value field has a label a person sees, a copy says when
// the clipboard is cleared, and a refused password says that it was the password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/walk_check.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/ownerauth/scripted.h"
#include "platform/shell/bridge.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

const std::string kWordsValue = "sk-words-value-0123456789abcdef";

// The keyring in memory and the device owner's answers of one row.
struct WordsWorld {
  std::shared_ptr<desktop::testing::MemoryKeychain> keychain;
  std::shared_ptr<ownerauth::testing::ScriptedAuthenticator> owner;
};
WordsWorld* words_world = nullptr;

void UseWordsWorld(Scenarios& s, std::vector<int32_t> owner_answers) {
  static WordsWorld the_world;
  words_world = &the_world;
  words_world->keychain = std::make_shared<desktop::testing::MemoryKeychain>();
  words_world->owner = std::make_shared<ownerauth::testing::ScriptedAuthenticator>(std::move(owner_answers));
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [] { return words_world->keychain; };
  seams.protected_authenticator = desktop::NewPlatformProtectedAuthenticator(words_world->owner);
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

// Saves an item with the given policy straight into the vault, "继续" pressed for
// every confirmation the page asks.
void SaveWordsItem(Scenarios& s, const std::string& local_mode, const std::string& model_send,
                   std::vector<std::string> tags = {}) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = "继续";
  s.window_.SetAnswers(std::move(answers));
  auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << vault.error().Text();
  auto request = knowledge::vault::testing::Request(kWordsValue);
  request.policy.local_mode = local_mode;
  request.policy.model_send = model_send;
  request.tags = std::move(tags);
  knowledge::vault::ProtectedItem item;
  ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save", true),
                                       request, &item));
}

size_t VaultItemCount(Scenarios& s) {
  auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
  EXPECT_TRUE(vault) << vault.error().Text();
  std::vector<knowledge::vault::ProtectedItem> items;
  if (vault) {
    EXPECT_FALSE((*vault)->SearchProtected(Context::Background(), knowledge::vault::testing::Access("metadata_search"),
                                           "", &items));
  }
  return items.size();
}

constexpr const char* kWordsShown = R"js(() => {
  const panel = document.querySelector(".protected-panel");
  const locked = panel.querySelector(".protected-locked");
  return {
    locked: locked.hidden ? "" : locked.textContent,
    items: panel.querySelectorAll(".protected-item").length,
    policy: [...panel.querySelectorAll(".protected-item-policy")].map((e) => e.textContent),
    valueLabel: panel.querySelector(".protected-value-label")?.textContent.trim() ?? "",
    meta: [...panel.querySelectorAll(".protected-item-meta")].map((e) => e.textContent),
    labelHoldsTheField: !!panel.querySelector(".protected-value-label input[aria-label='Protected value']"),
    said: panel.querySelector(".protected-said").textContent,
    retry: panel.querySelectorAll(".protected-retry").length,
    notice: [...document.querySelectorAll(".notice")].map((e) => e.textContent).join(" | "),
  };
})js";

// A token pasted in a conversation, of the kind the vault's screening takes for a secret.
const std::string kConversationToken = "sk-proj-" + std::string(24, 'w') + "Qz7";

// Whether any file of the knowledge store (not the session's own transcript) holds text.
bool KnowledgeStoreHolds(Scenarios& s, const std::string& text) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  if (!service) return true;
  for (const auto& entry : std::filesystem::recursive_directory_iterator((*service)->store().Root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

constexpr const char* kNoticesShown = R"js(() => ({
  notices: [...document.querySelectorAll(".notice > span")].map((e) => e.textContent),
  offers: [...document.querySelectorAll(".notice .knowledge-save-protected-rest")].map((e) => e.textContent),
}))js";

// The device owner lets everything through, and the window refuses the first reveal's
// confirmation and then the first reveal the page asks for want of a thread, with the
// words and kind its bridge gives.
void RefuseTheFirstRevealsForWantOfAThread(Scenarios& s) {
  UseWordsWorld(s, {ownerauth::kAuthenticated});
  const std::string refusal =
      shell::ErrorReply(i18n::Say(i18n::text::kErrCallNoThread), shell::kNoThreadReply);
  s.page_.SetInitScript("(() => {\n"
                        "  const refusal = " + Json(refusal).dump() + ";\n"
                        "  const fetched = window.fetch.bind(window);\n"
                        "  const refuse = ['KnowledgeConfirmProtectedAction', 'KnowledgeRevealProtected'];\n"
                        "  const asks = (body) => {\n"
                        "    const c = JSON.parse(body);\n"
                        "    return c.name === refuse[0] &&\n"
                        "           (c.name === 'KnowledgeRevealProtected' || (c.args[0] || {}).purpose === 'reveal');\n"
                        "  };\n"
                        "  window.fetch = (url, init) => {\n"
                        "    if (refuse.length && init && typeof init.body === 'string' &&\n"
                        "        String(url).endsWith('/call') && asks(init.body)) {\n"
                        "      refuse.shift();\n"
                        "      return Promise.resolve(new Response(refusal));\n"
                        "    }\n"
                        "    return fetched(url, init);\n"
                        "  };\n"
                        "})();\n");
}

const Scenario kProtectedWordsRows[] = {
    // A conversation holding a token is not saved as it is: the page says that it
    // holds a secret and offers the way out; after the window's confirmation the
    // token goes into protected knowledge and the rest is saved without it.
    {"AConversationHoldingATokenIsSavedWithTheTokenInTheVault",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {"Use the token " + kConversationToken + " for the staging deploy."}));
       shell::RecordingWindow::Answers answers;
       answers.pressed_button = "继续";  // the window's dialogs read as the back end speaks
       s.window_.SetAnswers(std::move(answers));
     },
     {Steps({Type("how do I deploy to staging?"), WaitCount(".turn-end", 1), Control("Knowledge"),
             WaitFor(".knowledge-save-conversation"), Json{{"fill", {".knowledge-conversation-form .knowledge-title", "Staging deploy"}}},
             Click(".knowledge-save-conversation"), WaitFor(".notice .knowledge-save-protected-rest"), Eval(kNoticesShown),
             Click(".notice .knowledge-save-protected-rest"), WaitText(".notice", "Saved “Staging deploy” to knowledge."),
             Eval(kNoticesShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& refused = runs[0].results[0];
       EXPECT_EQ(refused["notices"], Json::array({"“Staging deploy” was not saved: it holds a secret, such as a key, a "
                                                  "token or a password, which knowledge may not keep."}))
           << refused;
       EXPECT_EQ(refused["offers"], Json::array({"Keep the secret in protected knowledge and save the rest"}));
       const Json& saved = runs[0].results[1];
       EXPECT_EQ(saved["notices"],
                 Json::array({"Saved “Staging deploy” to knowledge. 1 secret was moved to protected knowledge."}))
           << saved;
       EXPECT_EQ(saved["offers"], Json::array()) << "the offer goes once it is taken";
       EXPECT_EQ(VaultItemCount(s), 1u);
       EXPECT_FALSE(KnowledgeStoreHolds(s, kConversationToken)) << "the token is only in the vault";
       EXPECT_TRUE(KnowledgeStoreHolds(s, "for the staging deploy")) << "the rest is saved";
       // The capability paid for that one save: the same request again is refused.
       std::string capability;
       for (const Json& e : runs[0].sent)
         if (e["name"] == "KnowledgeCaptureConversation" && e["args"][0].contains("capability"))
           capability = e["args"][0]["capability"];
       ASSERT_FALSE(capability.empty());
       auto again = s.app_.Methods()["KnowledgeCaptureConversation"](
           Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}, {"content", ""},
                                                    {"continuousSync", false}, {"capability", capability}}}));
       ASSERT_FALSE(again);
       EXPECT_EQ(again.error().Text(), "protected knowledge is unavailable");
     },
     "Saved “Staging deploy” to knowledge. 1 secret was moved to protected knowledge.",
     [](Scenarios& s) { UseWordsWorld(s, {}); }},
    // After a start the list is empty and says why, with one control; that control
    // lists the item (after the window's confirmation), whose policy reads in words;
    // a copy says when the clipboard is cleared (the vault's default delay).
    {"TheListSaysWhyItIsEmptyAndTheItemSpeaksInWords",
     [](Scenarios& s) { SaveWordsItem(s, "user_first", "ask_every_time"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Eval(kWordsShown),
             Click(".protected-unlock"), WaitCount(".protected-item", 1), Eval(kWordsShown),
             Click(".protected-item .protected-copy"), WaitFor(".notice"), Eval(kWordsShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["locked"],
                 "Your protected items are not listed until you ask: each listing asks you first in a window of "
                 "its own. Show my protected items");
       EXPECT_EQ(r[0]["items"], 0);
       EXPECT_EQ(r[0]["valueLabel"], "Value to protect");
       EXPECT_TRUE(r[0]["labelHoldsTheField"].get<bool>());
       EXPECT_EQ(r[1]["locked"], "") << "hidden once the list is shown";
       EXPECT_EQ(r[1]["policy"], Json::array({"On this computer: ask me first · To a model: ask every time"}));
       EXPECT_NE(r[2]["notice"].get<std::string>().find(
                     "The value was copied. The clipboard will be cleared in 60 seconds."),
                 std::string::npos)
           << r[2]["notice"];
       auto copied = s.window_.ReadClipboardText();
       ASSERT_TRUE(copied);
       EXPECT_EQ(*copied, kWordsValue);
     },
     "The value was copied. The clipboard will be cleared in 60 seconds.",
     [](Scenarios& s) { UseWordsWorld(s, {}); }},
    // A strict item asks the device owner before it shows; the password is refused:
    // the page says it was the password and what it must be, and offers no restart
    // of protected knowledge, which would mend nothing. The next try shows the value.
    {"ARefusedPasswordIsSaidToBeThePassword",
     [](Scenarios& s) { SaveWordsItem(s, "strict", "never"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "not accepted"), Eval(kWordsShown),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Eval(kWordsShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["said"],
                 "Revealing the value did not happen: the password you typed was not accepted. It must be the "
                 "password you log in to this computer with. Nothing was changed; try again to be asked once "
                 "more.");
       EXPECT_EQ(r[0]["retry"], 0) << "a refused password is not mended by restarting protected knowledge";
       EXPECT_EQ(r[0]["policy"], Json::array({"On this computer: strict: confirm with my password · To a model: never sent"}));
       EXPECT_EQ(r[1]["said"], "The value is shown for 30 seconds.");
       for (const Json& e : runs[0].sent) {
         if (e["name"] == "KnowledgeRevealProtected" && e.contains("error")) {
           EXPECT_EQ(e["error"], "protected knowledge: the device owner's password was not accepted") << e;
         }
       }
     },
     nullptr,
     [](Scenarios& s) { UseWordsWorld(s, {ownerauth::kFailed, ownerauth::kAuthenticated}); }},
    // The system would not check the password at all (locked after too many wrong
    // ones): the page says so, not that the password was wrong, and offers no restart
    // of protected knowledge either. The next try shows the value.
    {"ASystemThatWouldNotCheckThePasswordIsSaidSo",
     [](Scenarios& s) { SaveWordsItem(s, "strict", "never"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "would not check"), Eval(kWordsShown),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Eval(kWordsShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["said"],
                 "Revealing the value did not happen: this computer would not check your password now, as it "
                 "does after too many wrong passwords or while your account may not sign in. Nothing was shown "
                 "or changed; wait a while and try again.");
       EXPECT_EQ(r[0]["retry"], 0) << "a refused check is not mended by restarting protected knowledge";
       EXPECT_EQ(r[1]["said"], "The value is shown for 30 seconds.");
     },
     nullptr,
     [](Scenarios& s) { UseWordsWorld(s, {ownerauth::kRefused, ownerauth::kAuthenticated}); }},
    // The system would start no thread for a call (the person's user has as many
    // processes as it may): the window refuses the call before it runs, the
    // confirmation first and then the reveal itself, with the words and kind the
    // window's bridge gives (here in place of the window, since root has no such
    // limit). The page says that and what to do, not that protected knowledge is
    // unavailable, and offers no restart of it; the next try shows the value.
    {"ACallTheSystemHasNoThreadForIsSaidSo",
     [](Scenarios& s) { SaveWordsItem(s, "strict", "never"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "another thread"), Eval(kWordsShown),
             Eval("() => { document.querySelector('.protected-said').textContent = ''; return true; }"),
             Click(".protected-item .protected-reveal"), WaitText(".protected-said", "another thread"),
             Eval(kWordsShown), Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"),
             Eval(kWordsShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       const std::string said =
           "Revealing the value did not happen: this computer would not start another thread for Kestrune now: "
           "too many programs are running, or memory is short. Nothing was shown or changed; close some "
           "programs and try again.";
       EXPECT_EQ(r[0]["said"], said) << "the confirmation refused";
       EXPECT_EQ(r[0]["retry"], 0) << "a restart of protected knowledge is offered";
       EXPECT_EQ(r[2]["said"], said) << "the reveal refused";
       EXPECT_EQ(r[2]["retry"], 0) << "a restart of protected knowledge is offered";
       EXPECT_EQ(r[3]["said"], "The value is shown for 30 seconds.");
       int confirmations = 0, reveals = 0;
       for (const Json& e : runs[0].sent) {
         confirmations += e["name"] == "KnowledgeConfirmProtectedAction" && e["args"].dump().find("\"reveal\"") != std::string::npos;
         reveals += e["name"] == "KnowledgeRevealProtected";
       }
       EXPECT_EQ(confirmations, 2) << "the refused confirmation reached the back end";
       EXPECT_EQ(reveals, 1) << "the refused reveal reached the back end";
     },
     nullptr,
     RefuseTheFirstRevealsForWantOfAThread},
    // The system could not check the password at all (its helper cannot run in this
    // process, and the owner's own window said so): the page hears only that protected
    // knowledge is unavailable and, with the vault open, offers no restart of it, which
    // would mend nothing. The next try shows the value.
    {"AnOwnerCheckThatCouldNotBeMadeOffersNoRestartOfAnOpenVault",
     [](Scenarios& s) { SaveWordsItem(s, "strict", "never"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "protected knowledge is unavailable"), Eval(kWordsShown),
             Click(".protected-item .protected-reveal"), WaitFor(".protected-revealed"), Eval(kWordsShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["said"], "Revealing the value did not happen: protected knowledge is unavailable.");
       EXPECT_EQ(r[0]["retry"], 0) << "an open vault is offered a restart";
       EXPECT_EQ(r[1]["said"], "The value is shown for 30 seconds.");
       for (const Json& e : runs[0].sent) {
         if (e["name"] == "KnowledgeRevealProtected" && e.contains("error")) {
           EXPECT_EQ(e["error"], "protected knowledge is unavailable") << "the page hears a cause: " << e;
         }
       }
     },
     nullptr,
     [](Scenarios& s) { UseWordsWorld(s, {ownerauth::kUnavailable, ownerauth::kAuthenticated}); }},
    // The system said why it would not check (its own words, as a locked account's
    // module writes them): the page shows them inside its sentence.
    {"TheSystemsOwnWordsOfWhyItWouldNotCheckAreShown",
     [](Scenarios& s) { SaveWordsItem(s, "strict", "never"); },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "would not check"), Eval(kWordsShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       EXPECT_EQ(r[0]["said"],
                 "Revealing the value did not happen: this computer would not check your password now. It said: "
                 "\u201cThe account is locked due to 3 failed logins.\u201d Nothing was shown or changed; wait a "
                 "while and try again.");
       EXPECT_EQ(r[0]["retry"], 0) << "a refused check is not mended by restarting protected knowledge";
     },
     nullptr,
     [](Scenarios& s) {
       UseWordsWorld(s, {});
       words_world->owner->PushRefusal("The account is locked due to 3 failed logins.");
     }},
};

// A small file system of the test's own over the vault's folder, which the test fills
// to its last byte and empties again: a full disk, as root or not (where mounting is
// allowed at all).
std::string ProtectedDiskDir() { return desktop::ProtectedRootForStateDir(std::getenv("KESTRUNE_STATE_HOME")); }
bool MountProtectedDisk() {
  const std::string dir = ProtectedDiskDir();
  std::filesystem::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
}
bool FillProtectedDisk() {
  const std::string filler = ProtectedDiskDir() + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    full = n < 0 && errno == ENOSPC;
    break;
  }
  // The last bytes a block would not fit in.
  while (::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
  return full;
}
void FreeProtectedDisk() { std::filesystem::remove(ProtectedDiskDir() + "/filler"); }
bool UnmountProtectedDisk() { return ::umount2(ProtectedDiskDir().c_str(), MNT_DETACH) == 0; }

// A strict item's save in the page: the value typed and the strict mode chosen, the
// save pressed once the confirmation is answered; what the page said, and what it kept.
Json StrictSave() {
  return Steps({Json{{"fill", {".protected-save-form input[aria-label='Protected value']", kWordsValue}}},
                Json{{"select", {".protected-save-form select[aria-label='Protected local mode']", "strict"}}},
                Click(".protected-save")});
}

constexpr const char* kStrictSaveShown = R"js(() => {
  const panel = document.querySelector(".protected-panel");
  return {
    said: panel.querySelector(".protected-said").textContent,
    retry: panel.querySelectorAll(".protected-retry").length,
    typed: panel.querySelector(".protected-save-form input[aria-label='Protected value']").value,
    items: panel.querySelectorAll(".protected-item").length,
  };
})js";

// The confirmation's button pressed, in the back end's language of the moment.
void PressContinue(Scenarios& s) {
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = "继续";
  s.window_.SetAnswers(std::move(answers));
}

// A strict save asks the device owner before the value is kept, and a check that did
// not pass is said as every other protected action says it: the refused password, or
// the system that would not check one (in its own words when it gave some), with what
// to do next; no restart of protected knowledge is offered, which would mend nothing,
// nothing is saved and the value typed is not kept in the page. The next try, asked
// once more, saves it.
struct StrictSaveRow {
  const char* name;
  std::vector<int32_t> owner;  // the device owner's answers, in order
  std::string refusal;         // the system's own words of a first refusal, if any
  const char* wait;            // a word of the page's answer to wait for
  const char* said;
};
const StrictSaveRow kStrictSaveRows[] = {
    {"AStrictSaveWithAWrongPasswordSaysItWasThePassword",
     {ownerauth::kFailed, ownerauth::kAuthenticated},
     "",
     "not accepted",
     "Saving the item did not happen: the password you typed was not accepted. It must be the password you log in "
     "to this computer with. Nothing was changed; try again to be asked once more."},
    {"AStrictSaveTheSystemWouldNotCheckSaysSo",
     {ownerauth::kRefused, ownerauth::kAuthenticated},
     "",
     "would not check",
     "Saving the item did not happen: this computer would not check your password now, as it does after too many "
     "wrong passwords or while your account may not sign in. Nothing was shown or changed; wait a while and try "
     "again."},
    {"AStrictSaveTheSystemWouldNotCheckSaysWhatTheSystemSaid",
     {ownerauth::kAuthenticated},
     "The account is locked due to 3 failed logins.",
     "would not check",
     "Saving the item did not happen: this computer would not check your password now. It said: \u201cThe account "
     "is locked due to 3 failed logins.\u201d Nothing was shown or changed; wait a while and try again."},
};

std::vector<Scenario> StrictSaveScenarios() {
  std::vector<Scenario> rows;
  for (const StrictSaveRow& row : kStrictSaveRows) {
    rows.push_back(Scenario{
        row.name,
        [](Scenarios& s) { PressContinue(s); },
        {Steps({Control("Protected"), WaitFor(".protected-panel .protected-save-form"), StrictSave(),
                WaitText(".protected-said", row.wait), Eval(kStrictSaveShown), StrictSave(),
                WaitText(".protected-said", "The item was saved."), Eval(kStrictSaveShown)})},
        [said = std::string(row.said)](Scenarios& s, const std::vector<BrowserRun>& runs) {
          ASSERT_EQ(runs.size(), 1u);
          const Json& r = runs[0].results;
          EXPECT_EQ(r[0]["said"], said);
          EXPECT_EQ(r[0]["retry"], 0) << "a check that did not pass is not mended by restarting protected knowledge";
          EXPECT_EQ(r[0]["typed"], "") << "the page kept the value typed";
          EXPECT_EQ(r[0]["items"], 0);
          EXPECT_EQ(r[1]["said"], "The item was saved.");
          EXPECT_EQ(r[1]["items"], 1);
          EXPECT_EQ(VaultItemCount(s), 1u) << "saved once, by the second try";
          // Each try asked the device owner, for a strict item's save.
          EXPECT_EQ(words_world->owner->Reasons().size(), 2u);
        },
        nullptr,
        [owner = row.owner, refusal = row.refusal](Scenarios& s) {
          UseWordsWorld(s, {});
          if (!refusal.empty()) words_world->owner->PushRefusal(refusal);
          for (int32_t code : owner) words_world->owner->Push(code);
        }});
  }
  // The disk is full as a strict item is saved: the page says so and what to do, in
  // words of the disk rather than of protected knowledge (whose restart would mend
  // nothing), nothing is saved and the value typed is not kept; once the person freed
  // space, the same save goes through.
  rows.push_back(Scenario{
      "AStrictSaveOnAFullDiskSaysSoAndSavesOnceThereIsSpace",
      [](Scenarios& s) {
        SaveWordsItem(s, "user_first", "ask_every_time");
        PressContinue(s);
        ASSERT_TRUE(FillProtectedDisk()) << "the disk did not fill";
      },
      {Steps({Control("Protected"), WaitFor(".protected-panel .protected-save-form"), StrictSave(),
              WaitText(".protected-said", "did not"), Eval(kStrictSaveShown)}),
       Steps({Control("Protected"), WaitFor(".protected-panel .protected-save-form"), StrictSave(),
              WaitText(".protected-said", "The item was saved."), Eval(kStrictSaveShown)})},
      [](Scenarios& s, const std::vector<BrowserRun>& runs) {
        const size_t items = VaultItemCount(s);
        const bool unmounted = UnmountProtectedDisk();
        EXPECT_TRUE(unmounted);
        ASSERT_EQ(runs.size(), 2u);
        const Json& full = runs[0].results[0];
        EXPECT_EQ(full["said"],
                  "Saving the item did not happen: the disk is full, so nothing could be kept and nothing was "
                  "changed. Free some space, then try again.");
        EXPECT_EQ(full["retry"], 0) << "a full disk is not mended by restarting protected knowledge";
        EXPECT_EQ(full["typed"], "") << "the page kept the value typed";
        EXPECT_EQ(runs[1].results[0]["said"], "The item was saved.");
        EXPECT_EQ(items, 2u) << "the item saved before, and the strict one once there was space";
      },
      nullptr,
      [](Scenarios& s) {
        if (!MountProtectedDisk()) GTEST_SKIP() << "no file system of the test's own can be mounted here";
        UseWordsWorld(s, {ownerauth::kAuthenticated, ownerauth::kAuthenticated});
      },
      [](Scenarios&, size_t) { FreeProtectedDisk(); }});
  return rows;
}

// The vault's own tags of an item it moved from this machine's old store read in the
// interface's language, beside one the person wrote; the vault keeps their bytes.
const Scenario kProtectedTagRows[] = {
    {"AMovedItemsOwnTagReadsInTheInterfacesLanguageAndIsStoredAsItWas",
     [](Scenarios& s) {
       SaveWordsItem(s, "user_first", "ask_every_time", {"本机迁移", "团队共享"});
       // The listing's confirmation is asked in the back end's language of the moment.
       shell::RecordingWindow::Answers answers;
       answers.pressed_buttons = {"继续", "繼續"};
       answers.pressed_button = "繼續";
       s.window_.SetAnswers(std::move(answers));
     },
     {Steps({Control("Protected"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Eval(kWordsShown),
             // Then in a Traditional Chinese interface.
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh-TW"}}},
             WaitText("#settings .settings-header h1", "設定"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             Control("受保護"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitText(".protected-panel .protected-item-meta", "標籤"), Eval(kWordsShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       i18n::DetectLanguage("en");
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0]["meta"],
                 Json::array({"Account: none named · Tags: moved from this machine, 团队共享"}));
       EXPECT_EQ(runs[0].results[1]["meta"], Json::array({"帳號：未指明 · 標籤：本機遷移、团队共享"}));
       auto vault = s.app_.knowledge()->protected_knowledge().ProtectedVaultForBridge();
       ASSERT_TRUE(vault) << vault.error().Text();
       std::vector<knowledge::vault::ProtectedItem> items;
       ASSERT_FALSE((*vault)->SearchProtected(Context::Background(),
                                              knowledge::vault::testing::Access("metadata_search"), "", &items));
       ASSERT_EQ(items.size(), 1u);
       EXPECT_EQ(items[0].tags, (std::vector<std::string>{"本机迁移", "团队共享"}));
     },
     nullptr,
     [](Scenarios& s) { UseWordsWorld(s, {}); }},
};

constexpr const char* kCancelledShown = R"js(() => {
  const panel = document.querySelector(".protected-panel");
  const said = panel.querySelector(".protected-said");
  const out = {
    said: said.textContent,
    retry: panel.querySelectorAll(".protected-retry").length,
    revealed: panel.querySelectorAll(".protected-revealed").length,
    typed: panel.querySelector(".protected-save-form input[aria-label='受保护的值']").value,
    items: panel.querySelectorAll(".protected-item").length,
  };
  said.textContent = "";  // so the next answer is waited for, not this one
  return out;
})js";

// Cancel pressed in the program's confirmation window, in a Simplified Chinese
// interface: a reveal and a strict save each say that the person cancelled it and that
// nothing was shown or changed, and offer no restart of protected knowledge (which is
// fine and would mend nothing); the device owner is never asked and nothing is saved.
const Scenario kProtectedCancelRows[] = {
    {"ACancelledConfirmationSaysThePersonCancelledIt",
     [](Scenarios& s) {
       SaveWordsItem(s, "strict", "never");
       // The listing is confirmed; the reveal and the save after it are cancelled.
       shell::RecordingWindow::Answers answers;
       answers.pressed_buttons = {"继续"};
       answers.pressed_button = "取消";
       s.window_.SetAnswers(std::move(answers));
     },
     {Steps({Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click(".settings-nav-item[data-page=general]"), WaitFor("[data-field=general-language]"),
             WaitFor(".settings-status:not([data-pending])"), Json{{"select", {"[data-field=general-language]", "zh"}}},
             WaitText("#settings .settings-header h1", "设置"), Click(".settings-back"), WaitFor("#settings[hidden]"),
             Control("受保护"), WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
             WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
             WaitText(".protected-said", "取消"), Eval(kCancelledShown),
             // The strict save, as StrictSave() does it, by the fields' Chinese names.
             Json{{"fill", {".protected-save-form input[aria-label='受保护的值']", kWordsValue}}},
             Json{{"select", {".protected-save-form select[aria-label='在本机的保护方式']", "strict"}}},
             Click(".protected-save"),
             WaitText(".protected-said", "取消"), Eval(kCancelledShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       i18n::DetectLanguage("en");
       ASSERT_EQ(runs.size(), 1u);
       const Json& r = runs[0].results;
       ASSERT_EQ(r.size(), 2u);
       EXPECT_EQ(r[0]["said"], "显示值 未执行：你在确认窗口中取消了它。没有显示或更改任何内容。");
       EXPECT_EQ(r[0]["retry"], 0) << "a cancelled confirmation is not mended by restarting protected knowledge";
       EXPECT_EQ(r[0]["revealed"], 0);
       EXPECT_EQ(r[1]["said"], "保存条目 未执行：你在确认窗口中取消了它。没有显示或更改任何内容。");
       EXPECT_EQ(r[1]["retry"], 0) << "a cancelled confirmation is not mended by restarting protected knowledge";
       EXPECT_EQ(r[1]["typed"], "") << "the page kept the value typed";
       EXPECT_EQ(r[1]["items"], 1);
       EXPECT_EQ(VaultItemCount(s), 1u) << "the cancelled save kept nothing";
       EXPECT_TRUE(words_world->owner->Reasons().empty()) << "the device owner was asked after a Cancel";
       for (const Json& e : runs[0].sent) {
         EXPECT_NE(e["name"], "KnowledgeRevealProtected") << e;
         EXPECT_NE(e["name"], "KnowledgeSaveProtected") << e;
         if (e["name"] == "KnowledgeConfirmProtectedAction" && e.contains("error")) {
           EXPECT_EQ(e["error"], "protected knowledge is unavailable: the confirmation was cancelled") << e;
         }
       }
     },
     nullptr,
     [](Scenarios& s) { UseWordsWorld(s, {}); }},
};

// The refusal for want of a thread as a person meets it, in the smallest window at the
// largest text in each of the interface's languages: the panel says it whole in the
// pane, and Tab from the control before it reaches the reveal, to try again, in sight.
struct NoThreadIn {
  const char* name;
  const char* language;
  const char* panel;   // the toolbar menu's item that opens the panel
  const char* action;  // the action's words
  const char* why;     // and what happened, as the catalogue has them
  const char* go;      // the confirmation window's button that goes on
};
constexpr NoThreadIn kNoThreadIn[] = {
    {"ARefusalForWantOfAThreadIsReadWholeAndTriedAgainByKeyboardInEnglish", "en", "Protected", "Revealing the value",
     "did not happen: this computer would not start another thread for Kestrune now: too many programs are running, "
     "or memory is short. Nothing was shown or changed; close some programs and try again.", "Continue"},
    {"ARefusalForWantOfAThreadIsReadWholeAndTriedAgainByKeyboardInSimplifiedChinese", "zh", "受保护", "显示值",
     "未执行：这台电脑现在不允许 Kestrune 再启动一个线程：运行的程序太多，或内存不足。没有显示或更改任何内容；请关闭一些程序后重试。", "继续"},
    {"ARefusalForWantOfAThreadIsReadWholeAndTriedAgainByKeyboardInTraditionalChinese", "zh-TW", "受保護", "顯示值",
     "未執行：這台電腦現在不允許 Kestrune 再啟動一個執行緒：執行的程式太多，或記憶體不足。沒有顯示或變更任何內容；請關閉一些程式後重試。", "繼續"},
};

std::vector<Scenario> NoThreadWalks() {
  std::vector<Scenario> rows;
  for (const NoThreadIn& l : kNoThreadIn) {
    const std::string said = std::string(l.action) + " " + l.why;
    Scenario row{l.name,
                 [go = std::string(l.go)](Scenarios& s) {
                   SaveWordsItem(s, "strict", "never");
                   // The confirmation window speaks the interface's language.
                   shell::RecordingWindow::Answers answers;
                   answers.pressed_button = go;
                   s.window_.SetAnswers(std::move(answers));
                 },
                 {Steps({WalkWindow(), Click("#session-controls .session-more > summary"),
                         Click(std::string("#session-controls button:text-is('") + l.panel + "')"),
                         WaitFor(".protected-panel .protected-unlock"), Click(".protected-unlock"),
                         WaitCount(".protected-item", 1), Click(".protected-item .protected-reveal"),
                         WaitText(".protected-said", l.why),
                         WalkText({std::string("no-thread-") + l.language, ".protected-said", l.why, "#side-pane", ".protected-reveal"}),
                         Eval(kWordsShown)})},
                 [said](Scenarios&, const std::vector<BrowserRun>& runs) {
                   ASSERT_EQ(runs.size(), 1u);
                   ExpectWalked(runs[0], 1);
                   const Json& shown = runs[0].results.back();
                   EXPECT_EQ(shown["said"], said) << shown;
                   EXPECT_EQ(shown["retry"], 0) << shown;
                 }};
    row.prepare = [language = std::string(l.language)](Scenarios& s) {
      RefuseTheFirstRevealsForWantOfAThread(s);
      WalkLanguageInConfig(s.Dir("config") + "/config.toml", language);
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

class ProtectedWordsScenarios : public Scenarios {};
TEST_P(ProtectedWordsScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, ProtectedWordsScenarios, ::testing::ValuesIn(kProtectedWordsRows), RowName);
INSTANTIATE_TEST_SUITE_P(Tags, ProtectedWordsScenarios, ::testing::ValuesIn(kProtectedTagRows), RowName);
INSTANTIATE_TEST_SUITE_P(StrictSave, ProtectedWordsScenarios, ::testing::ValuesIn(StrictSaveScenarios()), RowName);
INSTANTIATE_TEST_SUITE_P(Cancelled, ProtectedWordsScenarios, ::testing::ValuesIn(kProtectedCancelRows), RowName);
INSTANTIATE_TEST_SUITE_P(Walked, ProtectedWordsScenarios, ::testing::ValuesIn(NoThreadWalks()), RowName);

}  // namespace
}  // namespace kestrune::frontend
