// The archive export from the desktop: the window's save dialog, the real vault, writer
// and second phase end to end, then each phase replaced to fail the way a disk or the
// vault can, with the events the page is told and the slot of an unrecorded record.
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/shell/recording.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using knowledge::vault::ProtectedArchiveExportResult;

// These tests drive the desktop's protected export through a bridge built on fakes for the
// keychain, clock, owner check and confirmation. The fixture's Open saves one secret into the
// vault, Request obtains a capability for a single export, and Kinds waits for the events sent to
// the page. The first test keeps the real export phases and reads the archive back from disk. The
// other two replace the dialog, exporter, writer and finalizer with closures over an ArchiveFakes,
// whose fields are changed between exports to choose which phase fails. Open must run before the
// other helpers, since it creates the bridge they use.
struct ArchiveConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

// Authenticates every request, and keeps the number of calls and the last reason so a test can
// check that the owner was asked, and in which words.
struct ArchiveAuthenticator final : PlatformProtectedAuthenticator {
  std::atomic<int> calls{0};
  std::string reason;
  Error Authenticate(std::string_view r) override {
    ++calls;
    reason = std::string(r);
    return {};
  }
};

const std::string kDeskPass = "desk archive passphrase";

// Owns everything an export touches. Member order matters here: members are destroyed in reverse,
// so the bridge goes before the clock, the owners and the window it works with.
class ProtectedArchiveExportTest : public boot::testing::BootTest {
 protected:
  ProtectedArchiveExportTest() { WriteUserConfig(); }
  ~ProtectedArchiveExportTest() override {
    // The bridge is still null when a test stops before Open creates it. Protected knowledge is
    // closed before the owners shut down, because the bridge was built over them.
    if (bridge_) bridge_->CloseProtectedKnowledge();
    app_->ShutdownForExit();
  }

  // Replaces the credential store, clock, authenticator and confirmer in whatever seams the caller
  // passes; the dialog and the export phases stay as given. An ASSERT here returns only from this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open(KnowledgeDesktopSeams seams = {}) {
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_authenticator = auth_;
    seams.protected_confirmer = std::make_shared<ArchiveConfirmer>();
    app_->Startup(window_);
    bridge_ = std::make_unique<KnowledgeDesktop>(*app_, std::move(seams));
    auto vault = bridge_->protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault) << vault.error().Text();
    knowledge::vault::ProtectedItem item;
    // Saves straight into the vault, not through a bridge method, so no capability is spent on the
    // setup. An Error converts to true when it holds a failure, hence ASSERT_FALSE.
    ASSERT_FALSE((*vault)->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"),
                                         knowledge::vault::testing::Request("sk-desk-archive"), &item));
  }
  // Confirms a new "export" action on each call, because a capability can be spent only once.
  // EXPECT is used since ASSERT cannot return from a function with a value; after a failed
  // confirmation the capability is empty.
  DesktopKnowledgeProtectedArchiveRequest Request() {
    auto cap = bridge_->protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = "export"});
    EXPECT_TRUE(cap) << cap.error().Text();
    return {.actor = "", .capability = cap ? cap->capability : "", .passphrase = kDeskPass};
  }
  // The kinds of the first n "knowledge:changed" events, waited for.
  std::vector<std::string> Kinds(size_t n) {
    std::vector<std::string> kinds;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      // Events() is read from the start on each pass, so without this clear the earlier kinds
      // would be counted again.
      kinds.clear();
      for (const shell::RecordedEvent& e : window_.Events()) {
        if (e.name == "knowledge:changed") kinds.push_back(e.payload["kind"].get<std::string>());
      }
      if (kinds.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    return kinds;
  }
  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<ArchiveAuthenticator> auth_ = std::make_shared<ArchiveAuthenticator>();
  // Handed to the bridge as a raw pointer, so it must stay declared before bridge_.
  FakeClock clock_;
  std::unique_ptr<KnowledgeDesktop> bridge_;
  fileutil::testing::TempDir out_;
};

TEST_F(ProtectedArchiveExportTest, TheWindowsDialogAndTheRealPhasesWriteAPrivateArchive) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  ASSERT_NO_FATAL_FAILURE(Open());
  // Chosen without an extension: the archive is expected at "backup.kestrune-protected", which
  // shows that the export appends it.
  const std::string chosen = out_.Join("backup");
  window_.SetAnswers({.save_path = chosen});
  auto result = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(result->item_count, 1);
  EXPECT_EQ(result->status, "complete");
  const auto dialogs = window_.SaveDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "导出加密受保护知识");
  EXPECT_EQ(dialogs[0].default_name, "Kestrune-Protected.kestrune-protected");
  EXPECT_EQ(dialogs[0].patterns, (std::vector<std::string>{"*.kestrune-protected"}));
  EXPECT_EQ(dialogs[0].filter_name, "Kestrune 加密受保护知识");
  const std::string path = chosen + ".kestrune-protected";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so exactly owner read
  // and write passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto records = knowledge::vault::openProtectedArchive(kDeskPass, fileutil::testing::ReadFileOrDie(path), nullptr);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].secret.secret, "sk-desk-archive");
  EXPECT_EQ(auth_->calls.load(), 1) << "an export asks the device owner";
  EXPECT_EQ(auth_->reason, "验证后导出受保护知识");
  EXPECT_EQ(Kinds(1), (std::vector<std::string>{"protected_export_audit_updated"}));
  EXPECT_FALSE(bridge_->protected_knowledge().archive().ProtectedArchiveFinalizationPending());

  // An empty path from the dialog is a cancelled export, which is a successful reply with the
  // cancelled flag and not an error.
  window_.SetAnswers({.save_path = std::string()});
  auto cancelled = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  window_.SetAnswers({.save_path = std::nullopt});
  // Kept in a variable so that the same capability is sent twice: the first call succeeds and the
  // second is refused.
  DesktopKnowledgeProtectedArchiveRequest spent = Request();
  ASSERT_TRUE(bridge_->protected_knowledge().archive().KnowledgeExportProtected(spent));
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeExportProtected(spent).error().Is(kErrProtectedKnowledgeUnavailable))
      << "a capability spent twice";
}

// The script and the log of the replaced phases. The closures of fakeSeams hold it by reference,
// so no export may run once the test's own instance is gone.
struct ArchiveFakes {
  std::atomic<int> finalize_failures{0};  // the next n finalisations fail
  std::vector<std::string> finalized;     // outcomes, one per call
  std::mutex mu;
  Error export_err;
  std::string archive = "fake archive bytes";
  protectedFileWrite write{.result = {.Committed = true, .VerificationComplete = true}, .err = {}};
  // Stays empty as long as the writer has not been given any bytes, which is how the tests tell
  // that no file was started.
  std::string written;
};

KnowledgeDesktopSeams fakeSeams(ArchiveFakes& fakes, const std::string& path) {
  KnowledgeDesktopSeams seams;
  seams.protected_save_dialog = [path] { return Result<std::string>(path); };
  seams.protected_archive_exporter = [&fakes](const Context&, knowledge::vault::ProtectedVault&,
                                              const knowledge::ProtectedAccessContext&, std::string_view) {
    ProtectedArchiveExportResult r{.Archive = fakes.archive,
                                   .ItemCount = 1,
                                   .Receipt = {.OperationID = "protected-export-x", .Token = std::string(32, 't')}};
    // A first phase that committed unverified still returns its receipt and item count but no
    // archive bytes, so there is something to finalise and nothing to write.
    if (fakes.export_err.Is(knowledge::vault::kErrProtectedCommitUnverified)) r.Archive.clear();
    return std::pair{r, fakes.export_err};
  };
  // Ignores the path and touches no disk; the bytes are kept and the scripted result is returned.
  seams.protected_file_writer = [&fakes](std::string_view, std::string_view bytes) {
    fakes.written = std::string(bytes);
    return fakes.write;
  };
  seams.protected_archive_finalizer = [&fakes](const Context&, knowledge::vault::ProtectedVault&,
                                               const knowledge::ProtectedAccessContext&,
                                               const knowledge::vault::ProtectedArchiveExportReceipt&,
                                               std::string_view outcome) -> Error {
    std::lock_guard lock(fakes.mu);
    // Logged before the failure is decided, so the list counts attempts: with finalize_failures at
    // 2, two refused calls leave two entries.
    fakes.finalized.emplace_back(outcome);
    if (fakes.finalize_failures > 0) {
      --fakes.finalize_failures;
      return Error::New("the vault refused the record");
    }
    return {};
  };
  return seams;
}

TEST_F(ProtectedArchiveExportTest, EachPhaseFailingGivesItsOutcomeAndEvents) {
  ArchiveFakes fakes;
  ASSERT_NO_FATAL_FAILURE(Open(fakeSeams(fakes, out_.Join("x.kestrune-protected"))));

  // The first phase committed without its final check: no file, recorded as not published.
  fakes.export_err = knowledge::vault::protectedCommittedUnverified();
  auto prepared = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_FALSE(prepared->cancelled);
  EXPECT_EQ(prepared->item_count, 1);
  EXPECT_EQ(prepared->status, "preparation_committed_verification_incomplete");
  EXPECT_EQ(fakes.finalized, (std::vector<std::string>{"publication_failed"}));
  EXPECT_TRUE(fakes.written.empty());
  EXPECT_EQ(Kinds(2), (std::vector<std::string>{"protected_export_audit_updated",
                                                 "protected_export_prepared_verification_incomplete"}));
  // The fakes keep their settings between exports, so the error is cleared to let the cases below
  // reach the writer.
  fakes.export_err = {};

  struct Case {
    const char* name;
    protectedFileWrite write;
    std::string outcome;
    bool ok;
    std::string status;
  };
  // What decides the reply is whether the file was committed. The second case carries the same
  // writer error as the first, yet it succeeds with an incomplete status because the file is
  // already in place.
  const std::vector<Case> cases = {
      {"not committed", {.result = {.Committed = false}, .err = kErrProtectedKnowledgeUnavailable},
       "publication_failed", false, ""},
      {"committed, unverified",
       {.result = {.Committed = true, .VerificationComplete = false}, .err = kErrProtectedKnowledgeUnavailable},
       "published_verification_incomplete", true, "committed_verification_incomplete"},
      {"written and verified", {.result = {.Committed = true, .VerificationComplete = true}, .err = {}}, "published",
       true, "complete"},
  };
  for (const Case& c : cases) {
    // Leaves exactly one outcome per case to compare.
    fakes.finalized.clear();
    fakes.write = c.write;
    auto result = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
    EXPECT_EQ(static_cast<bool>(result), c.ok) << c.name;
    if (result) {
      EXPECT_EQ(result->status, c.status) << c.name;
    }
    EXPECT_EQ(fakes.finalized, (std::vector<std::string>{c.outcome})) << c.name;
  }

  fakes.finalized.clear();
  // The writer is still set to full success from the last case, so the refusal can come only from
  // the empty archive.
  fakes.archive.clear();
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request()).error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_EQ(fakes.finalized, (std::vector<std::string>{"publication_failed"})) << "an empty archive";
}

// The record failing twice: the export still answers, the slot keeps the record, the
// next export retries it first and refuses to start while it still fails.
TEST_F(ProtectedArchiveExportTest, AnUnrecordedSecondPhaseWaitsAndBlocksTheNextExport) {
  ArchiveFakes fakes;
  ASSERT_NO_FATAL_FAILURE(Open(fakeSeams(fakes, out_.Join("x.kestrune-protected"))));
  // One export tries its record twice, so two failures use up both attempts and leave the record
  // waiting, although the writer reported full success.
  fakes.finalize_failures = 2;
  auto result = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, "committed_verification_incomplete");
  EXPECT_EQ(fakes.finalized.size(), 2u);
  EXPECT_TRUE(bridge_->protected_knowledge().archive().ProtectedArchiveFinalizationPending());
  EXPECT_EQ(Kinds(1), (std::vector<std::string>{"protected_export_audit_pending"}));

  // Both failures are spent on the waiting record. Were one left over, the last export below would
  // log three attempts instead of two.
  fakes.finalize_failures = 2;
  // Drops the first export's bytes, so that anything found here afterwards would come from the
  // refused one.
  fakes.written.clear();
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request()).error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE(fakes.written.empty()) << "an export started while an older one was unrecorded";
  EXPECT_TRUE(bridge_->protected_knowledge().archive().ProtectedArchiveFinalizationPending());

  // Removes the four failed attempts logged so far, two from each earlier export.
  fakes.finalized.clear();
  auto next = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, "complete");
  EXPECT_EQ(fakes.finalized, (std::vector<std::string>{"published", "published"}))
      << "the waiting record first, then this export's";
  EXPECT_FALSE(bridge_->protected_knowledge().archive().ProtectedArchiveFinalizationPending());
}

}  // namespace
}  // namespace kestrune::desktop
