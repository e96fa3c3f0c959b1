// Protected items through the App's bound methods over the real vault, and the
// clearing of copied values over a scripted clipboard whose timers the test fires.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_items.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/shell/bridge.h"
#include "platform/shell/recording.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// Searched for as a substring in replies, audit rows and event payloads, so it has to be a text
// that no id, service name or status would contain by chance.
const std::string kSecret = "sk-proj-the-saved-value-0123456789";

// Agrees to each confirmation without a dialog, so a test gets a capability whenever it asks. The
// refusals tested here therefore come from the authenticator, from a spent or mismatched
// capability, or from the vault.
struct ItemsConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

// Stands in for the device owner's password check. An empty answer lets the check pass; a set one
// is returned as it is and stays in force until the test resets it. A refused check is counted
// too.
struct ItemsAuthenticator final : PlatformProtectedAuthenticator {
  std::atomic<int> calls{0};
  Error answer;
  std::vector<std::string> reasons;
  Error Authenticate(std::string_view reason) override {
    ++calls;
    reasons.emplace_back(reason);
    return answer;
  }
};

// A clipboard in memory whose reads and writes can be made to fail.
struct ScriptedClipboard final : ProtectedClipboard {
  // Guards the fields against the timer's thread. It is open to the tests so that one can change
  // several fields in a single step, with no read or write falling in between.
  std::mutex mu;
  std::string text;
  // Counts down by one with each failing read: at 6, the next six reads fail and the seventh gives
  // the text.
  int failing_reads = 0;
  // Unlike failing_reads, this holds until a test clears it.
  bool fail_writes = false;
  int reads = 0;
  Error WriteText(std::string_view t) override {
    std::lock_guard lock(mu);
    // The old text stays after a failed write, as the re-arm test needs: the previous value must
    // still be there to be cleared.
    if (fail_writes) return Error::New("write failed");
    text = std::string(t);
    return {};
  }
  Result<std::string> ReadText() override {
    std::lock_guard lock(mu);
    // Counted before the failure is decided, so failed attempts are in the number too.
    ++reads;
    if (failing_reads > 0) {
      --failing_reads;
      return Fail(Error::New("no answer"));
    }
    return text;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  void Set(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
  }
};

// Timer waits that end only when the test fires them (or their context ends).
struct ManualTimers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> asked;  // every wait begun, in order
  int fired = 0;                                 // waits released so far
  int finished = 0;

  // Returns true when the test fired this wait and false when only the context ended. If both
  // happened by the time it wakes, the firing wins.
  bool Wait(const Context& ctx, std::chrono::milliseconds d) {
    // Registered before the lock: on a context already ended it runs at once, here.
    auto reg = ctx.OnDone([this] {
      // Taking mu puts the notify after the waiter's look at its condition. Without it the context
      // could end between that look and the sleep, and the wake-up would be lost.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    // Declared after reg, so it is released before reg is destroyed, and mu is free again for the
    // callback by then.
    std::unique_lock lock(mu);
    // The wait's index, counted from 0: the first wait has 0 and is released once fired reaches 1.
    const int mine = static_cast<int>(asked.size());
    asked.push_back(d);
    // Wakes a test blocked in FireWhenAsked or AwaitAsked.
    cv.notify_all();
    cv.wait(lock, [&] { return fired > mine || ctx.Done(); });
    ++finished;
    cv.notify_all();
    return fired > mine;
  }
  // Waits until n waits have begun; then releases the next one.
  void FireWhenAsked(size_t n) {
    std::unique_lock lock(mu);
    // The 60 seconds are real time and pass in full only on a failure. A fatal assertion leaves
    // just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked.size() >= n; })) << "wait " << n << " never began";
    fired = static_cast<int>(n);
    cv.notify_all();
  }
  // Leaves the wait blocked. Used where a timer must be known to run but not to end, and to fix
  // the number of the next wait.
  void AwaitAsked(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked.size() >= n; })) << "wait " << n << " never began";
  }
  std::vector<std::chrono::milliseconds> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// Runs the owners on a keychain, confirmer, authenticator, clipboard and timers made for the test,
// behind the same bound methods the page calls. The fakes are held by shared_ptr both here and in
// the seams, so a test can steer them while the owners use them.
class ProtectedItemsTest : public boot::testing::BootTest {
 protected:
  ProtectedItemsTest() {
    WriteUserConfig();
    KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_confirmer = std::make_shared<ItemsConfirmer>();
    seams.protected_authenticator = auth_;
    seams.protected_clipboard = clipboard_;
    // Captures the timers themselves and not the fixture, so a wait still ending during teardown
    // has a live object under it.
    seams.protected_clipboard_wait = [t = timers_](const Context& ctx, std::chrono::milliseconds d) {
      return t->Wait(ctx, d);
    };
    // Armed, the next state write is put in place and then fails its final check.
    seams.protected_vault_options.emplace().write_hooks.verify_final =
        [armed = unverified_](fileutil::File&) -> Error {
      // The exchange disarms the hook as it fires: one store(true) fails exactly one final check,
      // and the next write passes again.
      return armed->exchange(false) ? Error::New("final check refused by the test") : Error{};
    };
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and
    // throughout these tests. The seams go in before Startup, so the owners start on the fakes.
    EXPECT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    app_->Startup(window_);
    methods_ = app_->Methods();
  }
  KnowledgeDesktop& bridge() { return *app_->knowledge(); }
  // The page's way: a confirmation, then the method with its capability.
  std::string Capability(const std::string& purpose, const std::string& item = "") {
    auto got = methods_["KnowledgeConfirmProtectedAction"](Context::Background(),
                                                           Json::array({Json{{"purpose", purpose}, {"itemId", item}}}));
    EXPECT_TRUE(got) << purpose << ": " << got.error().Text();
    return got ? (*got)["capability"].get<std::string>() : "";
  }
  // Wraps the request in an array, since bound methods take a list of arguments. It skips
  // shell::Dispatch, so the caller gets the Error itself and can test its kind, not just the
  // reply's text.
  Result<Json> Call(const std::string& method, Json request) {
    return methods_[method](Context::Background(), Json::array({std::move(request)}));
  }
  // An empty mode leaves localMode out of the request altogether. On failure the id is empty,
  // which tests that depend on the item check before going on.
  std::string Save(const std::string& secret, const std::string& mode = "") {
    Json r{{"capability", Capability("save")}, {"category", "api_key"}, {"service", "GitHub"},
           {"accountAlias", "me"},            {"secret", secret}};
    if (!mode.empty()) r["localMode"] = mode;
    auto saved = Call("KnowledgeSaveProtected", r);
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? (*saved)["item"]["id"].get<std::string>() : "";
  }
  // Drops the reply and keeps the error, so ASSERT_FALSE(Copy(a)) reads as a copy that worked and
  // Copy(b).Is(...) checks how one failed.
  Error Copy(const std::string& id) {
    auto r = Call("KnowledgeCopyProtected", Json{{"capability", Capability("copy", id)}, {"id", id}});
    return r ? Error{} : r.error();
  }

  // Declared first, so the owners and their event delivery are gone before the window.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  shell::Methods methods_;
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<ItemsAuthenticator> auth_ = std::make_shared<ItemsAuthenticator>();
  std::shared_ptr<ScriptedClipboard> clipboard_ = std::make_shared<ScriptedClipboard>();
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::shared_ptr<std::atomic<bool>> unverified_ = std::make_shared<std::atomic<bool>>(false);
  FakeClock clock_;
};

// The "knowledge:changed" kinds and ids the window heard, none holding secret: a
// marker is announced and awaited, so every change raised before it is in.
std::vector<std::string> ProtectedChanges(KnowledgeDesktop& bridge, shell::RecordingWindow& window,
                                          const std::string& secret) {
  bridge.EmitKnowledgeChanged("marker", "");
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    // Started anew on each pass, so an event already seen in an earlier pass is not listed twice.
    std::vector<std::string> kinds;
    bool marked = false;
    for (const auto& e : window.Events()) {
      if (e.name != "knowledge:changed") continue;
      EXPECT_FALSE(e.payload.dump().contains(secret)) << e.payload.dump();
      // Takes the event's data either bare or as the first element of an argument list.
      const Json& p = e.payload.is_array() ? e.payload[0] : e.payload;
      if (p["kind"] == "marker") {
        marked = true;
        continue;
      }
      kinds.push_back(p["kind"].get<std::string>() + " " + p["id"].get<std::string>());
    }
    // Checked only after the whole record was walked. The marker itself is left out, so callers
    // compare against real changes alone.
    if (marked) return kinds;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "the marker event never arrived";
  return {};
}

// Looks at the error only once the result is known to be a failure. Is also matches when the kind
// is joined with others, as for a closed password window, whose text carries a second part.
bool Unavailable(const Result<Json>& r) { return !r && r.error().Is(kErrProtectedKnowledgeUnavailable); }

TEST_F(ProtectedItemsTest, EachMethodSpendsItsCapabilityAndActsOnce) {
  const std::string id = Save(kSecret);
  ASSERT_FALSE(id.empty());

  // Kept in a variable so that the same capability can be sent a second time below, where it must
  // be refused.
  const std::string search = Capability("metadata_search");
  // The actor "model" is sent to show that it changes nothing: the audit further down still names
  // trusted_local_user on each row.
  auto found = Call("KnowledgeSearchProtected", Json{{"capability", search}, {"query", "git"}, {"actor", "model"}});
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["id"], id);
  EXPECT_EQ((*found)[0]["service"], "GitHub");
  EXPECT_EQ((*found)[0]["accountAlias"], "me");
  EXPECT_FALSE(found->dump().contains(kSecret));
  EXPECT_TRUE(Unavailable(Call("KnowledgeSearchProtected", Json{{"capability", search}}))) << "spent";

  const std::string reveal = Capability("reveal", id);
  auto shown = Call("KnowledgeRevealProtected", Json{{"capability", reveal}, {"id", id}});
  ASSERT_TRUE(shown) << shown.error().Text();
  // Compared as a whole object, so an extra field in the answer would fail too.
  EXPECT_EQ(*shown, (Json{{"itemId", id}, {"value", kSecret}}));
  EXPECT_TRUE(Unavailable(Call("KnowledgeRevealProtected", Json{{"capability", reveal}, {"id", id}})));

  const std::string other = Save("another-value-of-a-second-item");
  // The capability is fresh and its purpose is right; only the item differs, so the refusal can
  // come from nothing but the binding to the item.
  EXPECT_TRUE(Unavailable(Call("KnowledgeRevealProtected", Json{{"capability", Capability("reveal", id)}, {"id", other}})))
      << "a reveal of one item opens no other";
  // Here the item is right and the purpose wrong. That the item outlived this attempt is shown by
  // the later delete, which succeeds.
  EXPECT_TRUE(Unavailable(Call("KnowledgeDeleteProtected", Json{{"capability", Capability("reveal", id)}, {"id", id}})))
      << "a reveal capability deletes nothing";

  auto audit = Call("KnowledgeProtectedAudit", Json{{"capability", Capability("audit_review")}});
  ASSERT_TRUE(audit) << audit.error().Text();
  ASSERT_FALSE(audit->empty());
  for (const Json& e : *audit) EXPECT_EQ(e["actor"], "trusted_local_user") << e.dump();
  EXPECT_FALSE(audit->dump().contains(kSecret));

  auto deleted = Call("KnowledgeDeleteProtected", Json{{"capability", Capability("delete", id)}, {"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, (Json{{"status", "complete"}}));
  // With no query the search gives whatever is left: two items saved, one deleted, so one remains.
  auto after = Call("KnowledgeSearchProtected", Json{{"capability", Capability("metadata_search")}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);

  // The events reach the window on their own thread: read once a later marker is in.
  EXPECT_EQ(ProtectedChanges(bridge(), window_, kSecret),
            (std::vector<std::string>{"protected_saved " + id, "protected_saved " + other, "protected_deleted " + id}));
}

// A change the vault put in place whose final check then failed: a save and a delete
// are done, and say so in their status and in their own event kinds.
TEST_F(ProtectedItemsTest, AChangeCommittedButNotVerifiedIsToldAsSuch) {
  // Taken before the hook is armed, so nothing the confirmation may write can use up the single
  // failure meant for the save.
  const std::string save = Capability("save");
  unverified_->store(true);
  auto saved =
      Call("KnowledgeSaveProtected",
           Json{{"capability", save}, {"category", "api_key"}, {"service", "GitHub"}, {"secret", kSecret}});
  ASSERT_TRUE(saved) << saved.error().Text();
  // The hook clears the flag when it fires, so false proves that this save ran into the failing
  // check.
  EXPECT_FALSE(unverified_->load()) << "the save never reached its final check";
  EXPECT_EQ((*saved)["status"], "committed_verification_incomplete");
  const std::string id = (*saved)["item"]["id"].get<std::string>();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(saved->dump().contains(kSecret));
  auto found = Call("KnowledgeSearchProtected", Json{{"capability", Capability("metadata_search")}});
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u) << "the save was committed";
  EXPECT_EQ((*found)[0]["id"], id);

  // Same order as for the save: capability first, then arm, then the one call that is to meet the
  // failure.
  const std::string del = Capability("delete", id);
  unverified_->store(true);
  auto deleted = Call("KnowledgeDeleteProtected", Json{{"capability", del}, {"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, (Json{{"status", "committed_verification_incomplete"}}));
  auto after = Call("KnowledgeSearchProtected", Json{{"capability", Capability("metadata_search")}});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->empty()) << "the delete was committed";

  EXPECT_EQ(ProtectedChanges(bridge(), window_, kSecret),
            (std::vector<std::string>{"protected_saved_verification_incomplete " + id,
                                      "protected_deleted_verification_incomplete " + id}));
}

// Once the vault dropped its oldest events, a partial history is no history.
TEST_F(ProtectedItemsTest, AnAuditAfterCompactionIsRefused) {
  // Works on the vault itself, as 3000 saves through the page's methods would each need their own
  // confirmation.
  auto vault = bridge().protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << vault.error().Text();
  std::vector<knowledge::SaveProtectedRequest> requests;
  for (int i = 0; i < 3000; ++i) requests.push_back(knowledge::vault::testing::Request("value-" + std::to_string(i)));
  knowledge::protectedCaptureBatch batch;
  ASSERT_FALSE((*vault)->saveProtectedCaptureBatch(Context::Background(), requests,
                                                   knowledge::vault::testing::Access("save", true), &batch));
  // The baseline: the audit is still answered after the batch, so the refusal at the end is
  // brought on by what follows.
  ASSERT_TRUE(Call("KnowledgeProtectedAudit", Json{{"capability", Capability("audit_review")}})) << "still whole";
  // Two searches that each return all 3000 items are enough to make the vault drop events. The
  // size check makes sure both really covered the full set.
  for (int i = 0; i < 2; ++i) {
    std::vector<knowledge::vault::ProtectedItem> found;
    ASSERT_FALSE((*vault)->SearchProtected(Context::Background(), knowledge::vault::testing::Access("metadata_search"),
                                           "", &found));
    ASSERT_EQ(found.size(), 3000u);
  }
  // Asked with a fresh capability, so a spent one cannot be the cause of the refusal.
  EXPECT_TRUE(Unavailable(Call("KnowledgeProtectedAudit", Json{{"capability", Capability("audit_review")}})));
}

TEST_F(ProtectedItemsTest, AStrictSaveAsksTheOwnerBeforeTheVault) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  // An error of no known kind, which the page is told of only as protected knowledge being
  // unavailable.
  auth_->answer = Error::New("declined");
  Json r{{"capability", Capability("save")}, {"category", "password"}, {"secret", "hunter2-long"},
         {"localMode", "strict"}};
  EXPECT_TRUE(Unavailable(Call("KnowledgeSaveProtected", r)));
  EXPECT_EQ(auth_->calls.load(), 1);
  EXPECT_EQ(auth_->reasons.back(), "验证后保存受保护知识");
  auto none = Call("KnowledgeSearchProtected", Json{{"capability", Capability("metadata_search")}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "declining saved nothing";

  // A wrong password, and a system that would not check one, are said as what they
  // are, not as protected knowledge being unavailable; neither saves anything.
  const std::pair<Error, Error> refusals[] = {
      {kErrProtectedAuthenticationFailed, kErrProtectedOwnerPasswordRefused},
      {kErrProtectedAuthenticationRefused, kErrProtectedOwnerCheckRefused},
  };
  // Each pair holds what the authenticator answers and what the page must be told. The texts are
  // compared in full, so a more general message would not pass.
  for (const auto& [answer, said] : refusals) {
    auth_->answer = answer;
    // The refused save before this one spent its capability all the same; without a new one the
    // authenticator would not be reached.
    r["capability"] = Capability("save");
    auto refused = Call("KnowledgeSaveProtected", r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), said.Text());
  }
  auto still_none = Call("KnowledgeSearchProtected", Json{{"capability", Capability("metadata_search")}});
  ASSERT_TRUE(still_none);
  EXPECT_TRUE(still_none->empty()) << "a refused password saved something";

  auth_->answer = {};
  const std::string id = Save("hunter2-long", "strict");
  ASSERT_FALSE(id.empty());
  // One declined, two refused and one accepted save make 4 checks.
  EXPECT_EQ(auth_->calls.load(), 4);
  // The authenticator would agree by now, so it is the unknown category that has this save
  // refused.
  Json bad{{"capability", Capability("save")}, {"category", "not-a-category"}, {"secret", "x-value"}};
  EXPECT_TRUE(Unavailable(Call("KnowledgeSaveProtected", bad)));
}

// A refusal reaches the page through the bridge's reply by its kind alone, and what
// the system said of why it would not check the password comes beside it as the
// reason, byte for byte, whatever it holds: markup, a script's end, quotes, a line
// separator, another refusal's English, a kind's name. The words stay the back end's
// English in every interface language; nothing refused shows the value.
TEST_F(ProtectedItemsTest, ARefusalReachesThePageByItsKindWithTheSystemsWordsApart) {
  // Saved as strict, so that each reveal below has to ask the device owner and meets the row's
  // answer. The save itself passes because the answer is still empty.
  const std::string id = Save(kSecret, "strict");
  ASSERT_FALSE(id.empty());
  const std::string check = std::string(kProtectedOwnerCheckRefusedReply);
  const std::string unavailable = kErrProtectedKnowledgeUnavailable.Text();
  const std::string refused = kErrProtectedOwnerCheckRefused.Text();
  struct Row {
    std::string name;
    Error answer;       // the device owner's check
    std::string kind;   // "" for none
    std::string error;  // the words, as they always were
    // No value means that the reply has no reason. Empty words from the system count as none, as
    // the row for them expects.
    std::optional<std::string> reason;
  };
  std::vector<Row> rows = {
      {"a wrong password", kErrProtectedAuthenticationFailed, std::string(kProtectedPasswordRefusedReply),
       kErrProtectedOwnerPasswordRefused.Text(), {}},
      {"the password window closed", kErrProtectedAuthenticationCancelled, std::string(kProtectedPasswordClosedReply),
       unavailable + ": protected authentication was cancelled", {}},
      {"no window to ask in", kErrProtectedAuthenticationUnavailable, "", unavailable, {}},
      {"a refusal without words", kErrProtectedAuthenticationRefused, check, refused, {}},
      {"a refusal with empty words", ProtectedAuthenticationRefusedSaying(""), check, refused, {}},
  };
  // Each text becomes a row with the check's kind. For "vault is locked" the error must end in ":
  // vault is locked" and the reason must be exactly "vault is locked".
  for (const std::string& said : std::vector<std::string>{
           "The account is locked due to 3 failed logins.",
           "</script><script>window.__shown = 1</script>",
           "<img src=x onerror=\"window.__shown = 1\"><b>bold</b>",
           "\"double\" and 'single' quotes \\ and a back\\slash",
           "one line\u2028and another\u2029and a third\nand a fourth",
           "vault is locked",
           "It said: \u201cprotected knowledge: the device owner's password was not accepted\u201d",
           "protected knowledge: the archive does not open with this passphrase",
           std::string(kProtectedPasswordRefusedReply),
           "\"}, \"kind\": \"protected-password-refused",
           "账户已锁定，請稍後再試",
       }) {
    rows.push_back({"said: " + said, ProtectedAuthenticationRefusedSaying(said), check, refused + ": " + said, said});
  }
  // The 5 fixed rows and 11 texts run under each of 3 languages, 48 replies in all, against the
  // same expected English.
  const std::pair<const char*, const i18n::Messages*> languages[] = {
      {"en", &i18n::English()}, {"zh", &i18n::SimplifiedChinese()}, {"zh-TW", &i18n::TraditionalChinese()}};
  for (const auto& [language, messages] : languages) {
    i18n::testing::ScopedInterface in(*messages);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(language) + ", " + row.name);
      auth_->answer = row.answer;
      // Goes in as message text through Dispatch, because kind and reason are fields of the
      // bridge's reply. Each round needs its own capability, since a refused reveal spends it too.
      const Json message{{"name", "KnowledgeRevealProtected"},
                         {"args", Json::array({Json{{"capability", Capability("reveal", id)}, {"id", id}}})}};
      const std::string reply = shell::Dispatch(methods_, Context::Background(), message.dump());
      EXPECT_FALSE(reply.contains(kSecret)) << reply;
      // The reply is a JSON text the page reads with JSON.parse: nothing in it ends a
      // script or a line of one.
      EXPECT_FALSE(reply.contains("</script")) << reply;
      EXPECT_FALSE(reply.contains("\u2028")) << reply;
      auto parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_FALSE(parsed->contains("result")) << reply;
      // A missing key reads as null here, so the rows without a kind or a reason expect null and
      // fail if an empty string is sent instead.
      EXPECT_EQ(parsed->value("error", Json()), row.error) << reply;
      EXPECT_EQ(parsed->value("kind", Json()), row.kind.empty() ? Json() : Json(row.kind)) << reply;
      EXPECT_EQ(parsed->value("reason", Json()), row.reason ? Json(*row.reason) : Json()) << reply;
    }
  }
  auth_->answer = {};
  auto shown = Call("KnowledgeRevealProtected", Json{{"capability", Capability("reveal", id)}, {"id", id}});
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ((*shown)["value"], kSecret) << "the refusals changed nothing";
}

TEST_F(ProtectedItemsTest, ACopyLeavesTheClipboardAfterItsDelay) {
  const std::string a = Save("value-A-0123456789");
  const std::string b = Save("value-B-0123456789");
  ASSERT_FALSE(Copy(a));
  EXPECT_EQ(clipboard_->Text(), "value-A-0123456789");
  // The copy began wait 1; firing it stands for the delay running out.
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(1));
  EXPECT_EQ(timers_->Asked()[0], 60s);
  // The timer's end: nothing armed any more.
  for (int i = 0; i < 6000 && bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting());
  EXPECT_EQ(clipboard_->Text(), "");

  // Something the person copied meanwhile stays.
  ASSERT_FALSE(Copy(a));
  // Replaces the copied value before the timer ends. The clearing has to find a text that is not
  // its own, leave it alone and still disarm.
  clipboard_->Set("my own text");
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(2));
  for (int i = 0; i < 6000 && bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard_->Text(), "my own text");

  // A then B: A is cleared at once, B armed anew; A's timer never fires.
  ASSERT_FALSE(Copy(a));
  // Makes sure that A's wait is counted as the third before B is copied, so B's is surely the
  // fourth and the indexes below hold.
  ASSERT_NO_FATAL_FAILURE(timers_->AwaitAsked(3));
  ASSERT_FALSE(Copy(b));
  EXPECT_EQ(clipboard_->Text(), "value-B-0123456789");
  ASSERT_NO_FATAL_FAILURE(timers_->AwaitAsked(4));
  EXPECT_TRUE(bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting());

  // A 30-second delay set by the settings applies to the next copy only.
  knowledge::vault::ProtectedSettings settings;
  settings.clipboard_timeout_seconds = 30;
  bridge().protected_knowledge().settings().ApplyProtectedSettingsRuntime(settings);
  // The value 30 set just before must survive this one, which the fifth wait confirms.
  settings.clipboard_timeout_seconds = 2;  // out of range: ignored
  bridge().protected_knowledge().settings().ApplyProtectedSettingsRuntime(settings);
  ASSERT_FALSE(Copy(a));
  ASSERT_NO_FATAL_FAILURE(timers_->AwaitAsked(5));
  // Index 3 is B's wait, begun before the settings changed, and index 4 is the copy made after it.
  EXPECT_EQ(timers_->Asked()[3], 60s);
  EXPECT_EQ(timers_->Asked()[4], 30s);

  // Shutdown empties what is still ours.
  app_->knowledge()->CloseProtectedKnowledge();
  EXPECT_EQ(clipboard_->Text(), "");
  EXPECT_FALSE(bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting());
  EXPECT_TRUE(Unavailable(Call("KnowledgeCopyProtected", Json{{"capability", "x"}, {"id", a}})));
  // Asks the clipboard owner directly, with no capability involved: after the shutdown it takes no
  // value at all.
  EXPECT_TRUE(bridge().protected_knowledge().clipboard().PlaceProtectedClipboardValue("late").Is(kErrProtectedKnowledgeUnavailable));
}

TEST_F(ProtectedItemsTest, AnUnreadableClipboardIsTriedAgainThenLeftToTheShutdown) {
  const std::string a = Save("value-A-0123456789");
  ASSERT_FALSE(Copy(a));
  // Set after the copy, and enough for both rounds: three reads by the timer's attempts and three
  // by the shutdown.
  clipboard_->failing_reads = 6;
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(1));
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(2));
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(3));
  // The full delay comes first, then two short retries. After the third failed read no fourth wait
  // is begun.
  EXPECT_EQ(timers_->Asked(), (std::vector<std::chrono::milliseconds>{60s, 250ms, 250ms}));
  // Three reads failed; the state stays armed without a timer.
  for (int i = 0; i < 6000; ++i) {
    {
      // The lock ends with this inner block, before the sleep, so the timer's thread can get in to
      // make its read.
      std::lock_guard lock(clipboard_->mu);
      if (clipboard_->reads >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting());
  bridge().CloseProtectedKnowledge();
  // The copy itself read nothing, so 3 timer reads and 3 shutdown reads give 6.
  EXPECT_EQ(clipboard_->reads, 6) << "three more at shutdown";
  EXPECT_EQ(clipboard_->Text(), "value-A-0123456789") << "never readable, so never touched";
}

TEST_F(ProtectedItemsTest, AFailedWriteReArmsThePreviousValue) {
  const std::string a = Save("value-A-0123456789");
  const std::string b = Save("value-B-0123456789");
  ASSERT_FALSE(Copy(a));
  // A's first timer must be running before B is copied, so that the re-armed one is known to be
  // the second wait.
  ASSERT_NO_FATAL_FAILURE(timers_->AwaitAsked(1));
  {
    std::lock_guard lock(clipboard_->mu);
    // Before B is written, the owner reads the clipboard to see whether A is still there. This one
    // failure leaves that open, so A must go on being treated as present.
    clipboard_->failing_reads = 1;  // the detach cannot tell
    clipboard_->fail_writes = true;
  }
  EXPECT_TRUE(Copy(b).Is(kErrProtectedKnowledgeUnavailable));
  ASSERT_NO_FATAL_FAILURE(timers_->AwaitAsked(2));
  // A comes back with the short retry delay, not with a new 60 seconds.
  EXPECT_EQ(timers_->Asked()[1], 250ms);
  {
    std::lock_guard lock(clipboard_->mu);
    clipboard_->fail_writes = false;
  }
  // Releases the re-armed wait. The single failing read is used up and writes work again, so A can
  // now be recognized and cleared.
  ASSERT_NO_FATAL_FAILURE(timers_->FireWhenAsked(2));
  for (int i = 0; i < 6000 && bridge().protected_knowledge().clipboard().ProtectedClipboardArmedForTesting(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clipboard_->Text(), "") << "A cleared by its re-armed timer";
  // Both reads and writes work by now, so it is the empty value itself that is refused.
  EXPECT_TRUE(bridge().protected_knowledge().clipboard().PlaceProtectedClipboardValue("").Is(kErrProtectedKnowledgeUnavailable));
}

}  // namespace
}  // namespace kestrune::desktop
