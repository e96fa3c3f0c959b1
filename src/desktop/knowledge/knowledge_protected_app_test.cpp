// The protected vault's lifecycle on the knowledge bridge, over the real vault and
// the real master key provider, whose keychain is an in-memory store that can be
// made to fail: the open beside the knowledge service, the retry and its wait, the
// terminal failures, the settings read at the open, the access record and the close.
#include "desktop/knowledge/knowledge_protected_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_vault_fixtures.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using testing::MemoryKeychain;
namespace vt = knowledge::vault::testing;

// A file in a private directory, as the vault keeps its own.
void PlantPrivateFile(const std::string& path, const std::string& data) {
  // The parent directory has to exist before its mode can be set and before the file can be
  // written into it.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir);
  // Directory creation leaves the mode to the process umask, so it is narrowed here to 0700
  // explicitly, to go with the 0600 of the file.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  fileutil::testing::WriteFileOrDie(path, data, 0600);
}

// Every bridge a test makes through MakeBridge shares this fixture's keychain, clock and state
// directory. A second bridge therefore stands for a restart of the program: it finds the key and
// the vault files the first one left.
class ProtectedLifecycleTest : public boot::testing::BootTest {
 protected:
  ProtectedLifecycleTest() { WriteUserConfig(); }

  // The caller's other seams pass through unchanged, but a credential store or a clock set by the
  // caller is overwritten here. A test that needs another keychain has to build its bridge by
  // hand.
  std::unique_ptr<KnowledgeDesktop> MakeBridge(KnowledgeDesktopSeams seams = {}) {
    // The lambda holds its own reference to the keychain, so the store stays valid for as long as
    // the bridge keeps the seam.
    seams.protected_credential_store = [store = keychain_] { return store; };
    // The clock goes in as a raw pointer to a fixture member, so a bridge must not outlive the
    // fixture; the tests keep theirs as locals.
    seams.protected_clock = &clock_;
    return std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
  }
  // The directory the bridge is expected to derive from the state directory; the first test checks
  // it against the open vault's own Root(). Tests that plant or unlink vault.json rely on the two
  // agreeing.
  std::string VaultRoot() { return home_.Join("state") + "/knowledge/protected-v1"; }

  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  FakeClock clock_;
};

TEST_F(ProtectedLifecycleTest, TheOpenAttachesTheVaultToTheService) {
  auto bridge = MakeBridge();
  auto service = bridge->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
  auto vault = bridge->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << vault.error().Text();
  EXPECT_EQ((*vault)->Root(), VaultRoot());
  // Compares pointers, not contents: the service and the bridge must hold the very same vault
  // object.
  EXPECT_EQ((*service)->protectedVault(), *vault);
  EXPECT_EQ(bridge->protected_knowledge().clipboard().ProtectedAutoClearAfter(), 60s);
  EXPECT_TRUE(bridge->protected_knowledge().clipboard().ProtectedClipboardKeyReady());

  // A second initialisation after success touches neither the keychain nor the vault.
  const int gets = keychain_->gets();
  // Called directly with the same service and state directory as the open used, because asking the
  // bridge for the service again need not reach the initialisation at all.
  bridge->protected_knowledge().InitializeProtectedKnowledge(service->get(), home_.Join("state"));
  EXPECT_EQ(keychain_->gets(), gets);
  // value_or(nullptr) turns a failed lookup into a plain mismatch with the vault held above.
  EXPECT_EQ(bridge->protected_knowledge().ProtectedVaultForBridge().value_or(nullptr), *vault);
}

// A failure that may pass leaves the knowledge service open; a retry runs at once,
// a failed retry makes the next wait five seconds, and a retry that opens the vault
// tells the page.
TEST_F(ProtectedLifecycleTest, RetryableFailuresWaitAfterAFailedRetry) {
  // Set before the bridge opens anything, so that the very first key read fails.
  keychain_->FailWith(keychain::kErrLocked);
  auto bridge = MakeBridge();
  shell::RecordingWindow window;
  app_->Startup(window);
  auto service = bridge->OrvelKnowledge();
  ASSERT_TRUE(service) << "the vault's failure must not fail the open: " << service.error().Text();
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kRetryable);
  EXPECT_EQ((*service)->protectedVault(), nullptr);
  EXPECT_TRUE((bridge->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable));

  // A refused wait and a failed attempt return the same error, so only the keychain's read count
  // tells them apart: one more read means the attempt really ran.
  int gets = keychain_->gets();
  EXPECT_TRUE((bridge->protected_knowledge().RetryProtectedInitializationConsented()).Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(keychain_->gets(), gets + 1) << "a first retry runs at once";
  gets = keychain_->gets();
  // One millisecond short of the five second wait that the failed retry began.
  clock_.Advance(4999ms);
  EXPECT_TRUE((bridge->protected_knowledge().RetryProtectedInitializationConsented()).Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(keychain_->gets(), gets) << "within five seconds of a failed retry nothing is tried";

  // An empty Error makes the keychain work again. The clock has not moved, so the refusal that
  // follows can only come from the wait.
  keychain_->FailWith(Error{});
  EXPECT_TRUE((bridge->protected_knowledge().RetryProtectedInitializationConsented()).Is(kErrProtectedKnowledgeUnavailable));
  // 4999 ms and 1 ms make exactly 5000 ms, which is already enough. It also shows that the two
  // retries refused at 4999 ms did not start the wait afresh.
  clock_.Advance(1ms);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the retry
  // succeeded.
  EXPECT_FALSE(bridge->protected_knowledge().RetryProtectedInitializationConsented());
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
  auto vault = bridge->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault);
  EXPECT_EQ((*service)->protectedVault(), *vault);
  EXPECT_FALSE(bridge->protected_knowledge().RetryProtectedInitializationConsented()) << "ready answers at once";

  std::vector<shell::RecordedEvent> events;
  // The event may arrive after the retry has returned, so the window is polled for up to 60 s of
  // real time; the fake clock plays no part in this loop.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    events = window.Events();
    if (!events.empty()) break;
    std::this_thread::sleep_for(2ms);
  }
  // Exactly one event: the failed open and the failed or refused retries before it must not have
  // told the page anything.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "knowledge:changed");
  EXPECT_EQ(events[0].payload["kind"], "protected_initialization_ready");
  EXPECT_EQ(events[0].payload["id"], "");
  bridge->CloseProtectedKnowledge();
  // app_ belongs to the fixture and outlives the local window it was started with, so it is shut
  // down while that window still exists.
  app_->ShutdownForExit();
}

// The person's retry of a vault closed by a locked keyring asks the keyring to unlock
// by its own prompt first: answered, the one retry opens the vault; dismissed, the
// vault stays closed and says the keyring is locked. A vault closed for another
// reason never brings up the keyring's prompt.
TEST_F(ProtectedLifecycleTest, ARetryAsksALockedKeyringToUnlockFirst) {
  keychain_->FailWith(keychain::kErrLocked);
  auto bridge = MakeBridge();
  auto service = bridge->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(bridge->protected_knowledge().KnowledgeProtectedVaultState(), "keyring_locked");
  EXPECT_EQ(keychain_->unlocks(), 0) << "opening asks nobody";

  // No answer has been set for the prompt, which counts as dismissed. This first retry needs no
  // advance of the clock.
  EXPECT_TRUE(bridge->protected_knowledge().RetryProtectedInitializationConsented().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(keychain_->unlocks(), 1);
  EXPECT_EQ(bridge->protected_knowledge().KnowledgeProtectedVaultState(), "keyring_locked");

  // The dismissed prompt was a failed retry, so the five second wait has to pass before the
  // keyring is asked again.
  clock_.Advance(5s);
  // FailWith is not reset in this test; the answered prompt alone has to make the key readable.
  keychain_->AnswerUnlock(true);
  EXPECT_FALSE(bridge->protected_knowledge().RetryProtectedInitializationConsented());
  EXPECT_EQ(keychain_->unlocks(), 2);
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
  bridge->CloseProtectedKnowledge();

  // Built by hand with its own keychain, since MakeBridge would put the fixture's store in place
  // of this one.
  auto other = std::make_shared<MemoryKeychain>();
  other->FailWith(keychain::kErrUnavailable);
  KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [other] { return other; };
  seams.protected_clock = &clock_;
  auto second = std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
  ASSERT_TRUE(second->OrvelKnowledge());
  EXPECT_EQ(second->protected_knowledge().KnowledgeProtectedVaultState(), "no_secret_service");
  EXPECT_TRUE(second->protected_knowledge().RetryProtectedInitializationConsented().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(other->unlocks(), 0);
  second->CloseProtectedKnowledge();
}

// A state file that cannot be read is never retried over nor replaced: the vault
// waits for the person's choice for the rest of the run.
TEST_F(ProtectedLifecycleTest, ACorruptVaultWaitsForThePersonForTheRun) {
  // Planted before the first open, so the bridge meets the damaged file at its first attempt.
  PlantPrivateFile(VaultRoot() + "/vault.json", "not a sealed vault");
  auto bridge = MakeBridge();
  ASSERT_TRUE(bridge->OrvelKnowledge());
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kStateLost);
  EXPECT_EQ(bridge->protected_knowledge().KnowledgeProtectedVaultState(), "state_lost");
  const int gets = keychain_->gets();
  for (int i = 0; i < 3; ++i) {
    // An hour is far past the five second wait, so a refusal here comes from the lost state and
    // not from the wait. The read count below confirms that no attempt was made.
    clock_.Advance(1h);
    EXPECT_TRUE((bridge->protected_knowledge().RetryProtectedInitializationConsented()).Is(kErrProtectedKnowledgeUnavailable));
  }
  EXPECT_EQ(keychain_->gets(), gets);
  EXPECT_TRUE((bridge->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable));
  // The planted bytes must survive the open and all three retries, since they may be all that is
  // left of the vault.
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(VaultRoot() + "/vault.json"), "not a sealed vault");
}

// A vault whose key is kept and whose state file went away (a person, a sync tool)
// opens as lost, at every start, writing nothing; only the person's new start makes
// an empty vault, and a retry never does.
TEST_F(ProtectedLifecycleTest, AVaultThatLostItsStateFileWaitsForTheNewStartThePersonChose) {
  {
    // The first run creates both the key and the state file. The key stays in the shared keychain
    // when this bridge goes away.
    auto first = MakeBridge();
    ASSERT_TRUE(first->OrvelKnowledge());
    ASSERT_EQ(first->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
    first->CloseProtectedKnowledge();
  }
  // Removes only the state file, after the close, so the next start finds a key without the vault
  // it belongs to.
  ASSERT_EQ(::unlink((VaultRoot() + "/vault.json").c_str()), 0);
  // Two starts, because a first one that quietly wrote something would show only in what the
  // second one finds.
  for (int start = 0; start < 2; ++start) {
    auto bridge = MakeBridge();
    ASSERT_TRUE(bridge->OrvelKnowledge()) << "the lost vault must not fail the knowledge base";
    EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kStateLost);
    EXPECT_EQ(bridge->protected_knowledge().KnowledgeProtectedVaultState(), "state_lost");
    EXPECT_TRUE(bridge->protected_knowledge().ProtectedVaultForBridge().error().Is(kErrProtectedKnowledgeUnavailable));
    // Puts the retry beyond any wait, so that its refusal and the still absent file show that a
    // retry does not create a vault.
    clock_.Advance(1h);
    EXPECT_TRUE(bridge->protected_knowledge().RetryProtectedInitializationConsented().Is(kErrProtectedKnowledgeUnavailable));
    EXPECT_FALSE(std::filesystem::exists(VaultRoot() + "/vault.json")) << "start " << start;
    bridge->CloseProtectedKnowledge();
  }
  auto bridge = MakeBridge();
  ASSERT_TRUE(bridge->OrvelKnowledge());
  // The new start brings this same bridge to ready, without a restart.
  ASSERT_FALSE(bridge->protected_knowledge().StartNewProtectedVaultConsented());
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kReady);
  EXPECT_EQ(bridge->protected_knowledge().KnowledgeProtectedVaultState(), "ready");
  EXPECT_TRUE(std::filesystem::exists(VaultRoot() + "/vault.json"));
  // The call above left the state ready, so the same call is now refused instead of replacing the
  // vault just made.
  EXPECT_TRUE(bridge->protected_knowledge().StartNewProtectedVaultConsented().Is(kErrProtectedKnowledgeUnavailable))
      << "a new start is only for a lost vault";
  bridge->CloseProtectedKnowledge();
}

TEST_F(ProtectedLifecycleTest, ABlankStateDirectoryIsRetryable) {
  auto bridge = MakeBridge();
  // The service comes from the owners' own bridge, so the bridge under test has made no attempt
  // before the direct call below.
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service);
  bridge->protected_knowledge().InitializeProtectedKnowledge(service->get(), "  ");
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kRetryable);
  // Zero reads: the blank directory is turned down before the key is asked for.
  EXPECT_EQ(keychain_->gets(), 0);
}

// Not started is the only state in which the bridge's vault opens the service.
TEST_F(ProtectedLifecycleTest, TheBridgesVaultOpensTheServiceOnlyBeforeAnyAttempt) {
  int opens = 0;
  keychain_->FailWith(keychain::kErrUnavailable);
  // MakeBridge replaces only the store and the clock, so this counting opener stays in place and
  // still opens a real service.
  auto bridge = MakeBridge({.open_service = [&](std::string_view home) {
    ++opens;
    return knowledge::assembly::OpenService(home);
  }});
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kNotStarted);
  // Asking for the vault opens the service and makes the one attempt, which fails on the keychain;
  // the caller gets the plain unavailable error.
  EXPECT_TRUE((bridge->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kRetryable);
  const int gets = keychain_->gets();
  // With the keychain working again, a second attempt would succeed, so the error below proves
  // that none was made.
  keychain_->FailWith(Error{});
  EXPECT_TRUE((bridge->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable))
      << "a failed state waits for the user's retry";
  EXPECT_EQ(keychain_->gets(), gets);
  EXPECT_EQ(opens, 1);
}

// A provider that gives what it was told to.
struct ScriptedKeyProvider final : knowledge::vault::MasterKeyProvider {
  Result<std::string> answer;
  explicit ScriptedKeyProvider(Result<std::string> a) : answer(std::move(a)) {}
  Result<std::string> MasterKey() override { return answer; }
};

TEST_F(ProtectedLifecycleTest, KeyFailuresAreJoinedAndNeverCarryTheVaultsText) {
  // One service serves every case, which works only because a failed attach leaves it without a
  // vault; the loop checks that each time.
  auto service = knowledge::assembly::OpenService(home_.Join("other"));
  ASSERT_TRUE(service);
  PlantPrivateFile(home_.Join("corrupt") + "/vault.json", "garbage");
  const std::string retryable = "protected knowledge key is unavailable\nprotected knowledge key initialization is retryable";
  const std::string terminal = "protected knowledge key is unavailable\nprotected knowledge key initialization is terminal";
  // The key is what the provider answers, and want is the whole expected text. The keys of 31 and
  // 33 bytes sit one byte either side of 32 and are retryable, while a blank root is neither
  // retryable nor terminal.
  struct Case {
    std::string name;
    Result<std::string> key;
    std::string root;
    std::string want;
  } cases[] = {
      {"locked keyring", Fail(Errorf("%w", kErrProtectedKeyRetryable)), home_.Join("v1"), retryable},
      {"damaged key", Fail(Errorf("reading: %w", kErrProtectedKeyTerminal)), home_.Join("v2"), terminal},
      {"short key", std::string(31, 'k'), home_.Join("v3"), retryable},
      {"long key", std::string(33, 'k'), home_.Join("v4"), retryable},
      {"blank root", vt::VaultKey(), "  ", "protected knowledge key is unavailable"},
      {"corrupt vault", vt::VaultKey(), home_.Join("corrupt"), terminal},
  };
  for (auto& c : cases) {
    ScriptedKeyProvider provider(c.key);
    auto got = AttachProtectedVaultBestEffort(service->get(), c.root, &provider);
    ASSERT_FALSE(got) << c.name;
    // The whole text is compared, so a detail such as the "reading: " prefix of the damaged key
    // case would fail here if it leaked through.
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_TRUE(got.error().Is(kErrProtectedKeyUnavailable)) << c.name;
    EXPECT_EQ(got.error().Is(kErrProtectedKeyTerminal), c.want == terminal) << c.name;
    EXPECT_EQ(got.error().Is(kErrProtectedKeyRetryable), c.want == retryable) << c.name;
    EXPECT_FALSE(got.error().Is(knowledge::vault::kErrProtectedVaultCorrupt)) << c.name;
    // The lost state can be found with Is() although the text does not mention it, so code can
    // tell this case apart without the message showing the vault's own words.
    EXPECT_EQ(got.error().Is(knowledge::vault::kErrProtectedVaultStateLost), c.name == "corrupt vault") << c.name;
    EXPECT_EQ((*service)->protectedVault(), nullptr) << c.name;
  }
  // Null for both the service and the provider has to give the same error, not a crash.
  EXPECT_TRUE((AttachProtectedVaultBestEffort(nullptr, home_.Join("v5"), nullptr).error()).Is(kErrProtectedKeyUnavailable));
}

TEST_F(ProtectedLifecycleTest, TheCloseRunsInOrderAndEndsEveryProtectedPath) {
  // The seams capture journal and opens by reference, so both are declared before the bridge and
  // outlive it.
  std::vector<std::string> journal;
  int opens = 0;
  auto bridge = MakeBridge({.open_service =
                                [&](std::string_view home) {
                                  ++opens;
                                  return knowledge::assembly::OpenService(home);
                                },
                            .protected_close_journal = [&](std::string_view step) { journal.emplace_back(step); }});
  auto service = bridge->OrvelKnowledge();
  ASSERT_TRUE(service);
  auto vault = bridge->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault);
  // Holds the service past the close, so that its detached vault can be checked and it can be
  // offered to the initialisation again.
  std::shared_ptr<knowledge::Service> kept = *service;

  bridge->CloseProtectedKnowledge();
  EXPECT_EQ(journal, (std::vector<std::string>{"grants dropped", "clipboard settled", "vault detached", "vault closed"}));
  EXPECT_EQ(kept->protectedVault(), nullptr);
  std::vector<knowledge::vault::ProtectedAccessEvent> events;
  // The test's own reference keeps the closed vault object alive, so it can be asked directly; it
  // must refuse because its master key is gone.
  EXPECT_TRUE((*vault)->ListProtectedAccessEvents(Context::Background(), vt::AuditAccess(), &events)
                  .Is(knowledge::vault::kErrProtectedMasterKeyUnavailable))
      << "the vault is closed";
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kClosed);
  EXPECT_FALSE(bridge->protected_knowledge().clipboard().ProtectedClipboardKeyReady());
  EXPECT_TRUE((bridge->protected_knowledge().ProtectedVaultForBridge().error()).Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE((bridge->protected_knowledge().RetryProtectedInitializationConsented()).Is(kErrProtectedKnowledgeUnavailable));
  const int gets = keychain_->gets();
  // Closed is final: even a direct call with a live service and a good state directory must
  // neither read the keychain nor change the state.
  bridge->protected_knowledge().InitializeProtectedKnowledge(kept.get(), home_.Join("state"));
  EXPECT_EQ(keychain_->gets(), gets);
  EXPECT_EQ(bridge->protected_knowledge().ProtectedInitState(), ProtectedKnowledgeInitState::kClosed);
  // Still one: asking for the vault after the close did not open the service again.
  EXPECT_EQ(opens, 1);
  journal.clear();
  bridge->CloseProtectedKnowledge();  // a second close finds nothing to close
  // The first three steps run again, but "vault closed" is missing because no vault is left to
  // close.
  EXPECT_EQ(journal, (std::vector<std::string>{"grants dropped", "clipboard settled", "vault detached"}));
}

TEST(NewDesktopProtectedAccess, TakesTheSixteenPurposesExactly) {
  for (std::string_view purpose :
       {"copy", "save", "import", "reveal", "delete", "export", "model_use", "tool_inject", "handle_issue",
        "index_search", "audit_review", "grant_change", "settings_read", "metadata_search", "settings_change",
        "initialization_retry"}) {
    // Being authenticated is carried through as given and does not decide whether a purpose is
    // accepted.
    for (bool authenticated : {false, true}) {
      auto access = NewDesktopProtectedAccess(purpose, authenticated);
      ASSERT_TRUE(access) << purpose;
      EXPECT_EQ(access->actor(), "trusted_local_user");
      EXPECT_EQ(access->purpose(), purpose);
      EXPECT_EQ(access->authenticated(), authenticated);
      EXPECT_TRUE(access->authoritativeCurrentUser());
      EXPECT_TRUE(access->hostVerified());
    }
  }
  // Matching is exact: surrounding spaces, other letter case, the empty string, a shortened
  // "model" and an unlisted name are refused, not trimmed or folded into a known purpose.
  for (std::string_view bad : {"reveal ", "REVEAL", "", " copy", "model", "protected_search"})
    EXPECT_TRUE((NewDesktopProtectedAccess(bad, false).error()).Is(knowledge::kErrInvalidProtectedRequest)) << bad;
}

}  // namespace
}  // namespace kestrune::desktop
