// Protected tool handles over the real vault with a fake clock and random source:
// the handle's form, what is refused (and still costs the capability), the bound of
// outstanding handles, authentication on demand, and the close.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// An empty Error means the person agreed, so capabilities are granted without a native dialog.
struct HandleConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

// Stands in for the device owner's proof: answer decides the outcome, with an empty Error meaning
// proven, while calls and reason record whether and with what text the proof was asked for.
struct HandleAuthenticator final : PlatformProtectedAuthenticator {
  std::atomic<int> calls{0};
  Error answer;
  std::string reason;
  Error Authenticate(std::string_view r) override {
    ++calls;
    reason = std::string(r);
    return answer;
  }
};

// Builds a bridge over a vault whose keychain, clock, authenticator and confirmer belong to the
// fixture. Each test calls Open itself, so it can pass further seams first; Request then obtains a
// capability and fills in a request that is acceptable for the saved item.
class ProtectedHandleTest : public boot::testing::BootTest {
 protected:
  ProtectedHandleTest() { WriteUserConfig(); }

  void Open(KnowledgeDesktopSeams seams = {}) {
    // These four seams replace whatever the caller passed; other seams, such as the random source,
    // are kept. The lambda holds its own reference to the keychain and returns the same one each
    // time.
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_authenticator = auth_;
    seams.protected_confirmer = std::make_shared<HandleConfirmer>();
    bridge_ = std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
    item_ = Save("sk-handle-secret", "user_first");
  }
  // Saves an item in project "proj", the project that Request names. A failure is reported without
  // ending the test, and the returned id may then be empty.
  std::string Save(const std::string& secret, const std::string& local_mode) {
    auto vault = bridge_->protected_knowledge().ProtectedVaultForBridge();
    EXPECT_TRUE(vault) << vault.error().Text();
    if (!vault) return "";
    auto request = knowledge::vault::testing::Request(secret);
    request.project_id = "proj";
    request.policy.local_mode = local_mode;
    knowledge::vault::ProtectedItem item;
    EXPECT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save", true),
                                         request, &item));
    return item.id;
  }
  // Each call makes a new confirmation for exactly this item. On failure the empty text lets the
  // test go on to its own expectation.
  std::string Capability(const std::string& item) {
    auto cap = bridge_->protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = "handle_issue", .item_id = item});
    EXPECT_TRUE(cap) << cap.error().Text();
    return cap ? cap->capability : "";
  }
  // Calling this has a side effect: it obtains a new capability. A test that wants to present the
  // same capability twice must keep the returned struct instead of calling again.
  DesktopKnowledgeProtectedHandleRequest Request(const std::string& item) {
    return {.capability = Capability(item),
            .item_id = item,
            .user_request_id = "req-1",
            .run_id = "run-1",
            .session_id = "session-1",
            .tool = "bash",
            .argument = "token",
            .purpose = "act",
            .project_id = "proj",
            .max_bytes = 4096};
  }

  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<HandleAuthenticator> auth_ = std::make_shared<HandleAuthenticator>();
  FakeClock clock_;
  // Declared after app_ and clock_, which it uses by reference and by raw pointer, so it is
  // destroyed before them.
  std::unique_ptr<KnowledgeDesktop> bridge_;
  std::string item_;
};

TEST_F(ProtectedHandleTest, AHandleHasItsFormAndTheCapabilityIsSpent) {
  ASSERT_NO_FATAL_FAILURE(Open());
  DesktopKnowledgeProtectedHandleRequest request = Request(item_);
  auto handle = bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(request);
  ASSERT_TRUE(handle) << handle.error().Text();
  // The prefix takes 17 bytes and the second colon one more, which leaves 86 bytes for the two
  // parts around that colon.
  EXPECT_EQ(handle->handle.size(), 104u);
  EXPECT_EQ(handle->handle.rfind("protected-handle:", 0), 0u);
  EXPECT_EQ(std::count(handle->handle.begin(), handle->handle.end(), ':'), 2);
  // The fake clock is not advanced in this test, so the expiry can be compared exactly.
  EXPECT_EQ(handle->expires_at, clock_.Now().Add(30s).UnixMilli());
  EXPECT_EQ(bridge_->protected_knowledge().ProtectedHandleCount(), 1u);
  // The request is unchanged and was good a moment ago, so the spent capability is what makes it
  // fail.
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(request).error().Is(kErrProtectedKnowledgeUnavailable))
      << "a capability issued twice";
  Json j = *handle;
  EXPECT_EQ(j["handle"], handle->handle);
  EXPECT_EQ(j["expiresAt"], handle->expires_at);
}

// Each refusal spends the capability: the same capability with a good request then fails.
TEST_F(ProtectedHandleTest, BadRequestsAreRefusedAndStillSpendTheCapability) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Saved with the same project and mode as item_, so the row that uses it differs from a good
  // request just in which item was confirmed.
  const std::string other = Save("sk-other-secret", "user_first");
  struct Case {
    const char* name;
    std::function<void(DesktopKnowledgeProtectedHandleRequest&)> change;
  };
  std::vector<Case> cases = {
      {"purpose other than act", [](auto& r) { r.purpose = "use"; }},
      {"maxBytes 0", [](auto& r) { r.max_bytes = 0; }},
      {"maxBytes 1,048,577", [](auto& r) { r.max_bytes = 1048577; }},
      {"a tool ending in a blank", [](auto& r) { r.tool = "bash "; }},
      {"a control character", [](auto& r) { r.argument = "to\x01ken"; }},
      {"another project", [](auto& r) { r.project_id = "other"; }},
      {"a secret longer than maxBytes", [](auto& r) { r.max_bytes = 3; }},
      {"another item than confirmed", [&](auto& r) { r.item_id = other; }},
  };
  // Pointers to members give each of the six binding texts its own row, one byte past the 256
  // allowed. The lambda copies field because the loop variable changes before the rows are run.
  for (std::string DesktopKnowledgeProtectedHandleRequest::*field :
       {&DesktopKnowledgeProtectedHandleRequest::user_request_id, &DesktopKnowledgeProtectedHandleRequest::run_id,
        &DesktopKnowledgeProtectedHandleRequest::session_id, &DesktopKnowledgeProtectedHandleRequest::tool,
        &DesktopKnowledgeProtectedHandleRequest::argument, &DesktopKnowledgeProtectedHandleRequest::project_id}) {
    cases.push_back({"a binding text of 257 bytes", [field](auto& r) { r.*field = std::string(257, 'a'); }});
  }
  for (const Case& c : cases) {
    DesktopKnowledgeProtectedHandleRequest request = Request(item_);
    // Copied before the change, so it carries the same capability with otherwise valid values. If
    // it is refused as well, the bad request must have used the capability up.
    const DesktopKnowledgeProtectedHandleRequest good = request;
    c.change(request);
    EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(request).error().Is(kErrProtectedKnowledgeUnavailable))
        << c.name;
    EXPECT_FALSE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(good)) << c.name << ": the capability was not spent";
  }
  // A refused request must not leave a grant behind, or it would count towards the limit of
  // outstanding handles.
  EXPECT_EQ(bridge_->protected_knowledge().ProtectedHandleCount(), 0u);

  // Both upper bounds are inclusive: a text of 256 bytes and a limit of 1,048,576 are accepted,
  // where one more of either is refused above.
  DesktopKnowledgeProtectedHandleRequest longest = Request(item_);
  longest.tool = std::string(256, 't');
  longest.max_bytes = 1048576;
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(longest)) << "256 bytes and 1 MiB are within the bounds";
}

TEST_F(ProtectedHandleTest, OutstandingHandlesAreBoundedUntilTheOldestExpires) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (size_t i = 0; i < kProtectedHandleLimit; ++i) {
    ASSERT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_))) << i;
    // With the first handle issued at second 0, the other 127 are issued at second 1, so a moment
    // exists when exactly one has expired.
    if (i == 0) clock_.Advance(1s);  // the first is the oldest by a second
  }
  // All 128 places are taken and nothing has expired yet, so the new request is refused instead of
  // pushing out an older handle.
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)).error().Is(kErrProtectedKnowledgeUnavailable));
  // The clock now stands at second 30. A handle exactly 30 seconds old counts as expired, while
  // the other 127 are 29 seconds old and still stand.
  clock_.Advance(29s);  // the first is 30 seconds old: expired
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)));
  // One expired and one was added, so the count is 128 again; without removing the expired grant
  // it would be 129.
  EXPECT_EQ(bridge_->protected_knowledge().ProtectedHandleCount(), kProtectedHandleLimit);
}

TEST_F(ProtectedHandleTest, AStrictItemAsksTheDeviceOwnerOnce) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  ASSERT_NO_FATAL_FAILURE(Open());
  // The "strict" mode is what leads to the authenticator; item_ was saved as "user_first" and is
  // issued without it.
  const std::string strict = Save("sk-strict-secret", "strict");
  auth_->answer = Error::New("the person cancelled");
  // The request itself is good, so the refusal comes from the authenticator's answer. The caller
  // sees the general error and not the text of the cancellation.
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(strict)).error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(auth_->calls.load(), 1);
  EXPECT_EQ(auth_->reason, "验证后允许一次工具使用受保护知识");
  auth_->answer = {};
  // Request confirms again, because the cancelled attempt can't be repeated with its old
  // capability. The authenticator is asked again too, which brings the count to 2.
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(strict)));
  EXPECT_EQ(auth_->calls.load(), 2);
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)));
  EXPECT_EQ(auth_->calls.load(), 2) << "an item that needs no proof asked for one";
}

TEST_F(ProtectedHandleTest, TheRandomSourceFailingOrRepeatingIssuesNothing) {
  std::atomic<bool> fail{false};
  KnowledgeDesktopSeams seams;
  seams.protected_handle_random = [&](char* buf, size_t n) -> Error {
    if (fail.load()) return Error::New("no randomness");
    // Each draw yields the same bytes, so each draw produces the same handle.
    std::fill(buf, buf + n, '\x5a');
    return {};
  };
  ASSERT_NO_FATAL_FAILURE(Open(std::move(seams)));
  // The first handle has nothing to collide with and is issued. The next request draws the same
  // value up to kProtectedHandleDraws times, finds it taken each time and gives up.
  ASSERT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)));
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)).error().Is(kErrProtectedKnowledgeUnavailable))
      << "sixteen collisions";
  // From here the source reports an error instead of repeating itself, which exercises the other
  // way a draw can fail.
  fail = true;
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)).error().Is(kErrProtectedKnowledgeUnavailable));
  // Just the first handle is outstanding: neither the collisions nor the failed draw replaced it
  // or added another.
  EXPECT_EQ(bridge_->protected_knowledge().ProtectedHandleCount(), 1u);
}

TEST_F(ProtectedHandleTest, HandlesAreGoneAfterTheClose) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(Request(item_)));
  // The capability is obtained before the close, so the later refusal is due to the close and not
  // to a confirmation that could not be made.
  DesktopKnowledgeProtectedHandleRequest pending = Request(item_);
  bridge_->CloseProtectedKnowledge();
  // The clock has not moved, so the handle had its full lifetime left; the close dropped it, not
  // expiry.
  EXPECT_EQ(bridge_->protected_knowledge().ProtectedHandleCount(), 0u);
  EXPECT_TRUE(bridge_->protected_knowledge().KnowledgeIssueProtectedHandle(pending).error().Is(kErrProtectedKnowledgeUnavailable));
}

}  // namespace
}  // namespace kestrune::desktop
