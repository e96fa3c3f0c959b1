// Native confirmations and one-time capabilities over the real vault: the dialog the
// App's window shows (a recording window here), what it says of the item (the vault's
// metadata, never the page's), the capability's one use, its lifetime, its form, the
// table's bound, and the protected call with device-owner authentication on demand.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/hash.h"
#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_scope.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/shell/recording.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using knowledge::ProtectedAccessContext;

// Answers every confirmation as told and remembers what it was asked.
struct ScriptedConfirmer final : ProtectedActionConfirmer {
  // Guards asked while confirmations append to it. The tests read asked and answer without the
  // lock, which holds because they do so only after the confirming calls have returned.
  std::mutex mu;
  std::vector<ProtectedNativeConfirmationRequest> asked;
  // A default Error means success, so a confirmer left unscripted approves whatever it is asked.
  Error answer;
  Error Confirm(const ProtectedNativeConfirmationRequest& request) override {
    std::lock_guard lock(mu);
    asked.push_back(request);
    return answer;
  }
};

// Counts the prompts and keeps the reason of the last one. Left as it is, answer is success and
// each prompt passes. Unlike calls, reason is a plain string, so it may be read only once the
// authenticating call has ended.
struct ScriptedAuthenticator final : PlatformProtectedAuthenticator {
  std::atomic<int> calls{0};
  Error answer;
  std::string reason;
  Error Authenticate(std::string_view r) override {
    ++calls;
    reason = std::string(r);
    return answer;
  }
};

// The bridge is not built in the constructor but in Open, so a test can first change auth_ or
// use_scripted_confirmer_. Changing either after Open has no effect on the seams already handed
// over.
class ProtectedCallTest : public boot::testing::BootTest {
 protected:
  // This body runs after the member initializers below, so app_ already exists when the
  // configuration is written.
  ProtectedCallTest() { WriteUserConfig(); }

  // A bridge over the real vault holding one item of service "GitHub", alias "me".
  void Open(KnowledgeDesktopSeams seams = {}) {
    // The store, the clock and the authenticator replace whatever the caller put in those seams;
    // other seams pass through untouched. The lambda owns a share of the keychain, so the keychain
    // lives as long as the bridge can ask for it.
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_authenticator = auth_;
    // A confirmer given by the test wins. With use_scripted_confirmer_ false the seam stays empty,
    // and the bridge then asks in the window of the App.
    if (!seams.protected_confirmer && use_scripted_confirmer_) seams.protected_confirmer = confirmer_;
    bridge_ = std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
    // Opening the vault here turns a failing setup into a failure of Open. An ASSERT returns from
    // Open alone, not from the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto vault = bridge_->protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault) << vault.error().Text();
    auto request = knowledge::vault::testing::Request("sk-the-secret-1");
    request.account_alias = "me";
    knowledge::vault::ProtectedItem item;
    // An Error converts to true when something went wrong, so ASSERT_FALSE is the check for
    // success. The saved id goes to item_ for the tests that name an item.
    ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"), request, &item));
    item_ = item.id;
  }
  // Builds a request with none of the presented fields filled in and returns the result unchanged,
  // so a test can look at the capability or at the refusal. An empty item or scope means that the
  // request names none.
  Result<DesktopKnowledgeProtectedCapabilityResult> Confirm(std::string purpose, std::string item = "",
                                                            std::string scope = "") {
    DesktopKnowledgeProtectedActionRequest r;
    r.purpose = std::move(purpose);
    r.item_id = std::move(item);
    r.scope = std::move(scope);
    return bridge_->protected_knowledge().KnowledgeConfirmProtectedAction(r);
  }

  // Declaration order matters: members are destroyed from the last to the first, so bridge_ goes
  // before clock_ and app_, to which it was given a raw pointer and a reference.
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<ScriptedConfirmer> confirmer_ = std::make_shared<ScriptedConfirmer>();
  std::shared_ptr<ScriptedAuthenticator> auth_ = std::make_shared<ScriptedAuthenticator>();
  bool use_scripted_confirmer_ = true;
  FakeClock clock_;
  std::unique_ptr<KnowledgeDesktop> bridge_;
  std::string item_;
};

// In an English interface the same dialog reads in English, and only its own
// "Continue" confirms: the Chinese button's text is no answer of this dialog.
TEST_F(ProtectedCallTest, TheWindowsDialogReadsInTheInterfaceLanguage) {
  i18n::testing::ScopedInterface english(i18n::English());
  use_scripted_confirmer_ = false;
  ASSERT_NO_FATAL_FAILURE(Open());
  shell::RecordingWindow window;
  app_->Startup(window);
  // Scripted answers stay in force for every following dialog until the next SetAnswers.
  window.SetAnswers({.pressed_button = "Continue"});
  ASSERT_TRUE(Confirm("settings_read", "", "settings:read"));
  auto dialogs = window.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Confirm a protected knowledge action");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  EXPECT_EQ(dialogs[0].default_button, "Cancel");
  // Compares the first line alone, because a scope line follows it after a blank line.
  EXPECT_EQ(dialogs[0].message.substr(0, dialogs[0].message.find('\n')),
            "Read the protected knowledge settings? This confirmation allows this one action only.");
  // The button text must match exactly: the label of another language, the same word in lower case
  // and the cancelling button are all refused.
  for (const char* other : {"继续", "continue", "Cancel"}) {
    window.SetAnswers({.pressed_button = other});
    EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable)) << other;
  }
}

// The window's dialog: its texts per purpose, the item lines from the vault, the
// scope line, and every way of not pressing "继续".
TEST_F(ProtectedCallTest, TheWindowsDialogAsksForExactlyThisAction) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  use_scripted_confirmer_ = false;
  ASSERT_NO_FATAL_FAILURE(Open());
  // The vault opened without a window, so it is the dialog alone that needs one: confirming is
  // refused until Startup has supplied it.
  EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable)) << "no window yet";

  shell::RecordingWindow window;
  app_->Startup(window);
  window.SetAnswers({.pressed_button = "继续"});
  // The presented fields contradict the stored item on purpose: the page claims "Bank", "boss" and
  // a suffix of zeros, while the message checked below must name "GitHub", "me" and the real
  // suffix.
  DesktopKnowledgeProtectedActionRequest reveal{.purpose = "reveal",
                                                .item_id = item_,
                                                .presented_service = "Bank",
                                                .presented_account_alias = "boss",
                                                .presented_item_id_suffix = "00000000"};
  auto cap = bridge_->protected_knowledge().KnowledgeConfirmProtectedAction(reveal);
  ASSERT_TRUE(cap) << cap.error().Text();
  // A capability is 32 bytes in base64 without padding: 256 bits at 6 bits a character need 42.67,
  // hence 43 characters.
  EXPECT_EQ(cap->capability.size(), 43u);
  // The fake clock moves only when a test advances it, so the expiry can be compared to the
  // millisecond.
  EXPECT_EQ(cap->expires_at, clock_.Now().Add(30s).UnixMilli());
  auto dialogs = window.MessageDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, shell::MessageKind::kQuestion);
  EXPECT_EQ(dialogs[0].title, "确认受保护知识操作");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"继续", "取消"}));
  EXPECT_EQ(dialogs[0].default_button, "取消");
  // Of the id the dialog shows just the last eight characters, after an ellipsis.
  EXPECT_EQ(dialogs[0].message, "是否显示这个受保护值？此确认仅授权当前这一次操作。\n\n服务：GitHub\n账户：me\n条目：…" +
                                    item_.substr(item_.size() - 8));

  // The fields after "settings:update" map in order onto the scope line expected below: mode
  // strict, verification on reveal true, verification on copy false, 30 seconds for the clipboard,
  // never for sending to a model.
  const std::string update = "settings:update:strict:true:false:30:never:v1";
  // The space in front of the scope is accepted and does not reach the dialog, whereas a space
  // after a purpose is refused further down.
  ASSERT_TRUE(Confirm("settings_change", "", " " + update));
  EXPECT_EQ(window.MessageDialogs().back().message,
            "是否更改受保护知识设置？此确认仅授权当前这一次操作。\n\n范围：本地模式 strict；显示验证 开启；复制验证 关闭；剪贴板 30 秒；模型发送 never");
  // These purposes carry neither item nor scope. The whole message is compared, so a stray item or
  // scope line would fail the test.
  for (auto [purpose, label] : std::vector<std::pair<std::string, std::string>>{
           {"save", "保存这个受保护条目"}, {"import", "导入受保护知识"}, {"audit_review", "查看受保护知识审计"},
           {"metadata_search", "读取受保护条目的本机元数据"}, {"initialization_retry", "重试初始化受保护知识"}}) {
    ASSERT_TRUE(Confirm(purpose)) << purpose;
    EXPECT_EQ(window.MessageDialogs().back().message, "是否" + label + "？此确认仅授权当前这一次操作。");
  }
  ASSERT_TRUE(Confirm("settings_read", "", "settings:read"));
  EXPECT_EQ(window.MessageDialogs().back().message,
            "是否读取受保护知识设置？此确认仅授权当前这一次操作。\n\n范围：读取本机受保护知识设置");

  // The baseline for counting dialogs: the two cancels and the one that fails to show add three,
  // and the refusals after them must add none.
  const size_t shown = window.MessageDialogs().size();
  // The person's Cancel, or their closing the dialog, says so after "unavailable", so
  // the page can tell it from a dialog that could not be asked (which says nothing more).
  const std::string cancelled = "protected knowledge is unavailable: the confirmation was cancelled";
  window.SetAnswers({.pressed_button = "取消"});
  auto pressed_cancel = Confirm("export");
  ASSERT_FALSE(pressed_cancel);
  EXPECT_EQ(pressed_cancel.error().Text(), cancelled);
  EXPECT_TRUE(pressed_cancel.error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE(pressed_cancel.error().Is(kErrProtectedConfirmationCancelled));
  window.SetAnswers({});  // the dialog closed: its default button
  auto closed = Confirm("export");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), cancelled);
  // The window reports that it could not ask. Its own text, "no display", must not appear in the
  // error that the page receives.
  window.SetAnswers({.message_error = Error::New("no display")});
  auto not_shown = Confirm("export");
  ASSERT_FALSE(not_shown);
  EXPECT_EQ(not_shown.error().Text(), "protected knowledge is unavailable");
  EXPECT_FALSE(not_shown.error().Is(kErrProtectedConfirmationCancelled));
  // The page tells the person's Cancel by its kind, never by these words.
  for (const auto& [refusal, kind] : std::vector<std::pair<Error, std::string>>{
           {pressed_cancel.error(), std::string(kProtectedConfirmationCancelledReply)},
           {closed.error(), std::string(kProtectedConfirmationCancelledReply)},
           {not_shown.error(), ""}}) {
    // As gives null when the error carries no ReplyKind. The empty kind in the table stands for
    // that case, which is how a dialog that could not be shown is told from a cancel.
    const shell::ReplyKind* named = refusal.As<shell::ReplyKind>();
    EXPECT_EQ(named ? named->kind : "", kind) << refusal.Text();
  }
  EXPECT_EQ(window.MessageDialogs().size(), shown + 3);

  // Refused before any dialog.
  window.SetAnswers({.pressed_button = "继续"});
  // Differs from the stored id in the last character alone.
  std::string capital = item_;
  capital.back() = 'A';
  // The table pairs each rule with one breach: an unknown or missing item for copy, an item on
  // export, which takes none, purposes that this dialog does not confirm, a missing settings
  // scope, a purpose with a trailing space, and 4 clipboard seconds where 30 was accepted above.
  for (auto [purpose, item, scope] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"copy", capital, ""}, {"copy", "", ""}, {"export", item_, ""}, {"tool_inject", "", ""},
           {"index_search", "", ""}, {"model_use", "", ""}, {"settings_read", "", ""}, {"reveal ", item_, ""},
           {"settings_change", "", "settings:update:strict:true:false:4:never:v1"},
           {"copy", "protected-ffffffffffffffffffffffffffffffff", ""}}) {
    EXPECT_TRUE(Confirm(purpose, item, scope).error().Is(kErrProtectedKnowledgeUnavailable)) << purpose << " " << item;
  }
  EXPECT_EQ(window.MessageDialogs().size(), shown + 3);
  // The window is local to this test while bridge_ and app_ outlive it, so both are shut down
  // here, before it is destroyed.
  bridge_->CloseProtectedKnowledge();
  app_->ShutdownForExit();
}

TEST_F(ProtectedCallTest, ACapabilityPaysForOneActionOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string other = "protected-ffffffffffffffffffffffffffffffff";
  auto reveal = Confirm("reveal", item_);
  ASSERT_TRUE(reveal);
  // The capability is genuine and unspent, so the refusal comes from the purpose alone. Each
  // mismatch below starts from a fresh confirmation, so no refusal can be blamed on an earlier
  // attempt.
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(reveal->capability, "copy", item_));
  reveal = Confirm("reveal", item_);
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(reveal->capability, "reveal", other));
  reveal = Confirm("reveal", item_);
  EXPECT_TRUE(bridge_->protected_knowledge().ConsumeProtectedCapability(reveal->capability, "reveal", item_));
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(reveal->capability, "reveal", item_)) << "spent";
  // Three confirmations, three questions: consuming a capability, whether it passes or not, asks
  // the person nothing. The request also carries the item as the vault describes it.
  ASSERT_EQ(confirmer_->asked.size(), 3u);
  EXPECT_EQ(confirmer_->asked[0].item->Service, "GitHub");

  // A settings change is spent against the scope built from the values applied.
  auto scoped = Confirm("settings_change", "", "settings:update:strict:true:false:30:never:v1");
  ASSERT_TRUE(scoped);
  // The person agreed to 30 seconds and the change applied says 60, so the capability does not
  // cover it.
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapabilityScoped(scoped->capability, "settings_change",
                                                         "settings:update:strict:true:false:60:never:v1"));
  scoped = Confirm("settings_change", "", "settings:update:strict:true:false:30:never:v1");
  // A capability with a scope cannot be spent through the call that takes none; otherwise the
  // agreed values could be skipped.
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(scoped->capability, "settings_change", ""));
  scoped = Confirm("settings_change", "", "settings:update:strict:true:false:30:never:v1");
  // The trailing space is tolerated here, as the leading one was when confirming, so both ends of
  // the exchange accept the same scope.
  EXPECT_TRUE(bridge_->protected_knowledge().ConsumeProtectedCapabilityScoped(scoped->capability, "settings_change",
                                                        "settings:update:strict:true:false:30:never:v1 "));

  // Thirty seconds exactly is too late.
  auto late = Confirm("export");
  // Two capabilities are needed because a successful check spends the one it looks at. Both are
  // issued at the same instant: one is spent at 29.999 s, the other presented at 30.000 s.
  auto in_time = Confirm("export");
  clock_.Advance(30s - 1ms);
  EXPECT_TRUE(bridge_->protected_knowledge().ConsumeProtectedCapability(in_time->capability, "export", ""));
  clock_.Advance(1ms);
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(late->capability, "export", ""));

  // The retry the page calls spends an "initialization_retry" capability.
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeRetryProtectedInitialization({.capability = "x"}).Is(kErrProtectedKnowledgeUnavailable));
  auto retry = Confirm("initialization_retry");
  // The vault is already open, so the retry has nothing to repair and reports no error, yet it
  // still spends the capability: the same call right after it is refused.
  EXPECT_FALSE(bridge_->protected_knowledge().KnowledgeRetryProtectedInitialization({.capability = retry->capability})) << "ready";
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeRetryProtectedInitialization({.capability = retry->capability})
                  .Is(kErrProtectedKnowledgeUnavailable));
}

TEST_F(ProtectedCallTest, OnlyTheWrittenFormOfACapabilityIsLookedAtAndNothingElseIsSpent) {
  // Each draw copies these same bytes, which makes the capability predictable and forces the
  // collisions at the end. The string holds 32 bytes, so a draw must not ask for more.
  std::string next(32, '\x01');
  ASSERT_NO_FATAL_FAILURE(Open({.protected_capability_random = [&](char* buf, size_t n) {
    std::memcpy(buf, next.data(), n);
    return Error{};
  }}));
  auto cap = Confirm("export");
  ASSERT_TRUE(cap);
  const std::string text = cap->capability;
  EXPECT_EQ(text, Base64RawURLEncode(std::string(32, '\x01')));
  // 43 characters hold 258 bits, two more than the 32 bytes need. The text here ends in "E"
  // (000100), and "F" (000101) differs only in a spare bit, so both decode to the same bytes.
  // Decoding alone therefore cannot tell the written form from its twin.
  std::string bits = text;
  bits.back() = bits.back() == 'E' ? 'F' : 'E';  // the low bits of the last character are dropped by decoding
  ASSERT_EQ(Base64RawURLDecode(bits).value_or(""), std::string(32, '\x01'));
  std::string std_alphabet = text;
  std_alphabet[0] = '+';
  // Padding, the two characters of the standard alphabet, the changed spare bit, the empty text
  // and a text one character short: each must be refused without touching the genuine entry.
  for (const std::string& bad : {text + "=", std_alphabet, std::string("/") + text.substr(1), bits, std::string(""),
                                 text.substr(0, 42)})
    EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(bad, "export", "")) << bad;
  EXPECT_TRUE(bridge_->protected_knowledge().ConsumeProtectedCapability(text, "export", "")) << "nothing above spent it";

  // Sixteen draws that all collide issue nothing.
  ASSERT_TRUE(Confirm("export"));
  EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable));
}

TEST_F(ProtectedCallTest, TheTableHoldsAHundredAndTwentyEightUntilOneExpires) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::string first;
  for (int i = 0; i < 128; ++i) {
    auto cap = Confirm("export");
    ASSERT_TRUE(cap) << i;
    if (i == 0) first = cap->capability;
    // Only the first capability is issued at time zero; the other 127 follow one second later, so
    // that exactly one can expire by itself.
    if (i == 0) clock_.Advance(1s);
  }
  // All 128 entries are still live, so the 129th is refused rather than pushing an older one out.
  EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable));
  clock_.Advance(29s);  // the first is now 30 s old, the others 29 s
  // Issuing drops what has expired before it counts: 128 less one leaves room for this one. That
  // fills the table again, so the last confirmation below is refused.
  auto after = Confirm("export");
  ASSERT_TRUE(after);
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(first, "export", "")) << "pruned";
  EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable));
}

TEST_F(ProtectedCallTest, TheCloseVoidsEveryCapability) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto cap = Confirm("export");
  ASSERT_TRUE(cap);
  bridge_->CloseProtectedKnowledge();
  // The clock has not moved since the confirmation, so the refusal is due to the close and not to
  // expiry.
  EXPECT_FALSE(bridge_->protected_knowledge().ConsumeProtectedCapability(cap->capability, "export", ""));
  EXPECT_TRUE(Confirm("export").error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE(Confirm("reveal", item_).error().Is(kErrProtectedKnowledgeUnavailable));
}

// A second confirmation waits until the first dialog is answered.
TEST_F(ProtectedCallTest, OneDialogAtATime) {
  // Holds each caller inside the dialog until release is set. The wait ends after 60 seconds at
  // the latest, so a broken lock shows up as a failed test and not as a hang.
  struct Gate final : ProtectedActionConfirmer {
    std::mutex mu;
    std::condition_variable cv;
    int open = 0, most = 0, calls = 0;
    bool release = false;
    Error Confirm(const ProtectedNativeConfirmationRequest&) override {
      std::unique_lock lock(mu);
      ++calls;
      // The caller counts itself before the maximum is taken, so two dialogs open together would
      // leave most at 2.
      most = std::max(most, ++open);
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return release; });
      --open;
      return {};
    }
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_NO_FATAL_FAILURE(Open({.protected_confirmer = gate}));
  std::thread a([&] { EXPECT_TRUE(Confirm("export")); });
  {
    std::unique_lock lock(gate->mu);
    // The second thread may start only once the first is inside its dialog; otherwise either could
    // be first and nothing would be held open.
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->calls == 1; }));
  }
  std::thread b([&] { EXPECT_TRUE(Confirm("import")); });
  {
    // b is blocked on the confirmation lock, not in a dialog: release the first.
    std::lock_guard lock(gate->mu);
    // Set under the mutex so that a waiter cannot check the flag, miss the notification and then
    // sleep. It stays true, so the second dialog returns at once whenever it opens.
    gate->release = true;
  }
  gate->cv.notify_all();
  a.join();
  b.join();
  // Both threads have been joined, so the counters can be read without the mutex.
  EXPECT_EQ(gate->calls, 2);
  EXPECT_EQ(gate->most, 1);
}

TEST_F(ProtectedCallTest, AProtectedCallAuthenticatesOnDemandOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  using Call = ProtectedVaultCall<int>;
  // One entry for each run of the vault call, telling whether that run was authenticated. Its size
  // shows whether the call was repeated.
  std::vector<bool> authenticated_runs;
  auto demanding = [&](int demands, Error last) -> Call {
    // demands and last are copied because they are parameters of the outer lambda and end with it.
    // The inner one is mutable so that it can count down across the repeated runs.
    return [&, demands, last](const ProtectedAccessContext& access) mutable -> std::pair<int, Error> {
      authenticated_runs.push_back(access.authenticated());
      EXPECT_EQ(access.actor(), "trusted_local_user");
      // With demands at 1, the first run is told to authenticate and the second returns 7; with 2,
      // even the authenticated run is refused.
      if (demands-- > 0) return {0, knowledge::kErrProtectedAuthRequired};
      return {7, last};
    };
  };
  auto run = [&](std::string_view purpose, std::string_view reason, Call call) {
    // Cleared before each call, so the runs recorded belong to the latest call alone.
    authenticated_runs.clear();
    return runDesktopProtectedCall<int>(&bridge_->protected_knowledge(), purpose, reason, call);
  };
  auto [v0, e0] = run("reveal", "验证后显示受保护知识", demanding(0, {}));
  EXPECT_EQ(v0, 7);
  EXPECT_FALSE(e0);
  EXPECT_EQ(auth_->calls, 0);

  auto [v1, e1] = run("reveal", "验证后显示受保护知识", demanding(1, {}));
  EXPECT_EQ(v1, 7);
  EXPECT_FALSE(e1);
  // The call runs twice: first without authentication, then once more after the prompt has passed.
  EXPECT_EQ(authenticated_runs, (std::vector<bool>{false, true}));
  EXPECT_EQ(auth_->calls, 1);
  EXPECT_EQ(auth_->reason, "验证后显示受保护知识");

  // The authenticated run asks again. It gets no second prompt: the call ends as unavailable and
  // the value falls back to 0.
  auto [v2, e2] = run("delete", "验证后删除受保护知识", demanding(2, {}));
  EXPECT_EQ(v2, 0);
  EXPECT_TRUE(e2.Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(auth_->calls, 2) << "asked once for the call";

  for (std::string_view purpose : {"metadata_search", "audit_review"}) {
    auto [v, e] = run(purpose, "", demanding(1, {}));
    EXPECT_TRUE(e.Is(kErrProtectedKnowledgeUnavailable));
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(auth_->calls, 2) << "no reason, no prompt";

  // A cancel is "unavailable" with what the person can act on after it; a refused
  // password, and a system that would not check one now, are said as such (the person
  // can mend either by trying again); the authentication's own text never passes.
  for (Error refusal : {kErrProtectedAuthenticationCancelled, kErrProtectedAuthenticationFailed,
                        kErrProtectedAuthenticationRefused}) {
    auth_->answer = refusal;
    auto [v, e] = run("copy", "验证后复制受保护知识", demanding(1, {}));
    if (refusal.Is(kErrProtectedAuthenticationCancelled)) {
      EXPECT_TRUE(e.Is(kErrProtectedKnowledgeUnavailable));
      EXPECT_EQ(e.Text(), "protected knowledge is unavailable: " + refusal.Text());
    } else if (refusal.Is(kErrProtectedAuthenticationRefused)) {
      EXPECT_EQ(e.Text(), kErrProtectedOwnerCheckRefused.Text());
    } else {
      EXPECT_EQ(e.Text(), kErrProtectedOwnerPasswordRefused.Text());
    }
    // After a refused prompt the vault call is not run again.
    EXPECT_EQ(authenticated_runs.size(), 1u);
  }
  auth_->answer = kErrProtectedAuthenticationUnavailable;
  auto [v6, e6] = run("copy", "验证后复制受保护知识", demanding(1, {}));
  EXPECT_EQ(e6.Text(), "protected knowledge is unavailable") << "no dialog could be shown";
  // Back to success, since the save below needs its prompt to pass.
  auth_->answer = Error{};

  // The second run returns both a value and an error. This error means that the change was made
  // but could not be verified, so both reach the caller.
  auto [v3, e3] = run("save", "验证后保存受保护知识", demanding(1, knowledge::vault::protectedCommittedUnverified()));
  EXPECT_EQ(v3, 7) << "a committed change keeps its result";
  EXPECT_TRUE(e3.Is(knowledge::vault::kErrProtectedCommitUnverified));
  // The contrast to the case above: this run also returns 7, but an ordinary error drops the value
  // to 0 and its own text is replaced.
  auto [v4, e4] = run("save", "", demanding(0, knowledge::kErrProtectedAccessDenied));
  EXPECT_EQ(v4, 0);
  EXPECT_EQ(e4.Text(), "protected knowledge is unavailable");
  // Purposes are compared with regard to case. An unknown one is refused before the vault call
  // runs, as the empty list shows.
  auto [v5, e5] = run("REVEAL", "x", demanding(0, {}));
  EXPECT_TRUE(e5.Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE(authenticated_runs.empty());
}

// The program's own authenticator asks in the window the App has when the prompt is
// due, so a vault opened before the window still prompts once it exists.
TEST_F(ProtectedCallTest, TheProgramsAuthenticatorFindsTheWindowWhenItAsks) {
  // With no authenticator in the seam, the bridge supplies its own. This must come before Open.
  auth_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(Open());
  std::shared_ptr<PlatformProtectedAuthenticator> auth = bridge_->protected_knowledge().ProtectedAuthenticator();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->Authenticate("验证后显示受保护知识").Is(kErrProtectedAuthenticationUnavailable));
  shell::RecordingWindow window;
  app_->Startup(window);
  // An absent password stands for the person cancelling the prompt.
  window.SetAnswers({.passwords = {std::nullopt}});
  EXPECT_TRUE(auth->Authenticate("验证后显示受保护知识").Is(kErrProtectedAuthenticationCancelled));
  // A cancel ends the matter: the person is not asked a second time.
  EXPECT_EQ(window.PasswordDialogs().size(), 1u);
  bridge_->CloseProtectedKnowledge();
  app_->ShutdownForExit();
}

// The vault's open installs the window's clipboard, which marks what it writes as
// protected and needs the window.
TEST_F(ProtectedCallTest, TheProtectedClipboardIsTheWindows) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::shared_ptr<ProtectedClipboard> clipboard = bridge_->protected_knowledge().clipboard().ProtectedClipboardForBridge();
  ASSERT_NE(clipboard, nullptr);
  EXPECT_TRUE(clipboard->WriteText("sk-1").Is(kErrProtectedKnowledgeUnavailable)) << "no window yet";
  EXPECT_TRUE(clipboard->ReadText().error().Is(kErrProtectedKnowledgeUnavailable));
  shell::RecordingWindow window;
  app_->Startup(window);
  ASSERT_FALSE(clipboard->WriteText("sk-1"));
  EXPECT_EQ(window.ClipboardText(), "sk-1");
  EXPECT_TRUE(window.ClipboardProtected());
  // Reading returns what the clipboard holds now, even when another program wrote it.
  window.SetClipboardTextFromElsewhere("other");
  EXPECT_EQ(clipboard->ReadText().value_or(""), "other");
  // A failed read must come back as an error, not as an empty text that would look like an empty
  // clipboard.
  window.SetAnswers({.clipboard_read_error = Error::New("no answer")});
  EXPECT_FALSE(clipboard->ReadText());
  bridge_->CloseProtectedKnowledge();
  // The bridge lets go of its clipboard at the close, although the pointer held by this test keeps
  // the object itself alive.
  EXPECT_EQ(bridge_->protected_knowledge().clipboard().ProtectedClipboardForBridge(), nullptr);
  app_->ShutdownForExit();
}

}  // namespace
}  // namespace kestrune::desktop
