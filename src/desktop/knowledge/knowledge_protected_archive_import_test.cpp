// The archive import from the desktop over the real vault and the recording window's
// open dialog: an archive the export wrote comes back whole through the bound method,
// and every file or passphrase that must not be read or opened is refused with the
// one text, changing nothing in the vault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_protected_archive.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "platform/shell/recording.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

struct ImportConfirmer final : ProtectedActionConfirmer {
  Error Confirm(const ProtectedNativeConfirmationRequest&) override { return {}; }
};

struct ImportAuthenticator final : PlatformProtectedAuthenticator {
  std::atomic<int> calls{0};
  Error Authenticate(std::string_view) override {
    ++calls;
    return {};
  }
};

const std::string kImportPass = "desk import passphrase";

class ProtectedArchiveImportTest : public boot::testing::BootTest {
 protected:
  ProtectedArchiveImportTest() { WriteUserConfig(); }
  ~ProtectedArchiveImportTest() override { app_->ShutdownForExit(); }

  // A vault holding one item, an archive of it at archive_, and the item deleted, so
  // the archive can come back.
  KnowledgeDesktopSeams Seams() {
    KnowledgeDesktopSeams seams;
    seams.protected_credential_store = [store = keychain_] { return store; };
    seams.protected_clock = &clock_;
    seams.protected_authenticator = auth_;
    seams.protected_confirmer = std::make_shared<ImportConfirmer>();
    return seams;
  }
  void Open() {
    app_->Startup(window_);
    bridge_ = app_->knowledge();
    ASSERT_FALSE(bridge_->ReplaceSeamsForTesting(Seams()));
    auto vault = bridge_->protected_knowledge().ProtectedVaultForBridge();
    ASSERT_TRUE(vault) << vault.error().Text();
    vault_ = *vault;
    knowledge::vault::ProtectedItem item;
    ASSERT_FALSE(vault_->SaveProtected(Context::Background(), knowledge::vault::testing::Access("save"),
                                       knowledge::vault::testing::Request("sk-desk-import"), &item));
    item_id_ = item.id;
    window_.SetAnswers({.save_path = archive_});
    auto exported = bridge_->protected_knowledge().archive().KnowledgeExportProtected(Request("export"));
    ASSERT_TRUE(exported) << exported.error().Text();
    ASSERT_FALSE(vault_->DeleteProtected(Context::Background(), knowledge::vault::testing::Access("delete", true),
                                         item_id_));
    ASSERT_EQ(Items(), 0u);
  }
  DesktopKnowledgeProtectedArchiveRequest Request(const std::string& purpose, const std::string& pass = kImportPass) {
    auto cap = bridge_->protected_knowledge().KnowledgeConfirmProtectedAction({.purpose = purpose});
    EXPECT_TRUE(cap) << cap.error().Text();
    return {.actor = "", .capability = cap ? cap->capability : "", .passphrase = pass};
  }
  size_t Items() {
    std::vector<knowledge::vault::ProtectedItem> items;
    EXPECT_FALSE(vault_->SearchProtected(Context::Background(), knowledge::vault::testing::Access("metadata_search"), "", &items));
    return items.size();
  }
  bool SawEvent(const std::string& kind) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      for (const shell::RecordedEvent& e : window_.Events()) {
        if (e.name == "knowledge:changed" && e.payload["kind"] == kind) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  std::shared_ptr<testing::MemoryKeychain> keychain_ = std::make_shared<testing::MemoryKeychain>();
  std::shared_ptr<ImportAuthenticator> auth_ = std::make_shared<ImportAuthenticator>();
  FakeClock clock_;
  KnowledgeDesktop* bridge_ = nullptr;  // the owners' own
  std::shared_ptr<knowledge::vault::ProtectedVault> vault_;
  std::string item_id_;
  fileutil::testing::TempDir out_;
  std::string archive_ = out_.Join("backup.kestrune-protected");
};

TEST_F(ProtectedArchiveImportTest, TheOpenDialogsArchiveComesBackWholeAndACancelTouchesNothing) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  ASSERT_NO_FATAL_FAILURE(Open());
  window_.SetAnswers({.open_paths = {archive_}});
  auto result = bridge_->protected_knowledge().archive().KnowledgeImportProtected(Request("import"));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(result->item_count, 1);
  EXPECT_EQ(result->imported, 1);
  EXPECT_EQ(result->status, "complete");
  EXPECT_EQ(Items(), 1u);
  EXPECT_TRUE(SawEvent("protected_imported"));
  const auto dialogs = window_.OpenDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "导入加密受保护知识");
  // The folder the archive was saved in a moment ago, never the one the process
  // started in.
  EXPECT_EQ(dialogs[0].default_directory, out_.path());
  EXPECT_EQ(dialogs[0].default_name, "");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Kestrune 加密受保护知识");
  EXPECT_EQ(dialogs[0].filters[0].patterns, "*.kestrune-protected");
  EXPECT_FALSE(dialogs[0].show_hidden);
  EXPECT_FALSE(dialogs[0].create_folders);

  // The same archive again: its item is held now, so nothing is added.
  window_.SetAnswers({.open_paths = {archive_}});
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeImportProtected(Request("import")).error().Is(kErrProtectedImportConflict));
  EXPECT_EQ(Items(), 1u);

  window_.SetAnswers({.open_paths = {}});
  DesktopKnowledgeProtectedArchiveRequest cancel = Request("import");
  auto cancelled = bridge_->protected_knowledge().archive().KnowledgeImportProtected(cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->item_count, 0);
  EXPECT_EQ(cancelled->status, "");
  window_.SetAnswers({.open_paths = {archive_}});
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeImportProtected(cancel).error().Is(kErrProtectedKnowledgeUnavailable))
      << "a cancelled dialog spent its capability";
  EXPECT_TRUE(bridge_->protected_knowledge().archive().KnowledgeImportProtected(Request("export")).error().Is(kErrProtectedKnowledgeUnavailable))
      << "an export's capability does not import";
}

TEST_F(ProtectedArchiveImportTest, FilesAndPassphrasesThatMustNotOpenAreRefusedAndAddNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string link = out_.Join("link.kestrune-protected");
  ASSERT_EQ(::symlink(archive_.c_str(), link.c_str()), 0);
  const std::string fifo = out_.Join("fifo.kestrune-protected");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = out_.Join("large.kestrune-protected");
  {
    // Sparse: over the bound without the disk space.
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxProtectedArchiveFileBytes) + 1), 0);
    ::close(fd);
  }
  const std::string damaged = out_.Join("damaged.kestrune-protected");
  std::string bytes = fileutil::testing::ReadFileOrDie(archive_);
  bytes[bytes.size() / 2] ^= 0x5a;
  fileutil::testing::WriteFileOrDie(damaged, bytes);

  // Each refusal names the one cause the person can act on, and only that: a file
  // that cannot be read as an archive, an archive that does not open under the
  // passphrase (a damaged one cannot be told from that), else "unavailable".
  struct Case {
    const char* name;
    shell::RecordingWindow::Answers answers;
    std::string pass;
    Error said;
    Error or_said = {};
  };
  const std::vector<Case> cases = {
      {"a link to a good archive", {.open_paths = {link}}, kImportPass, kErrProtectedImportNotArchive},
      {"a FIFO", {.open_paths = {fifo}}, kImportPass, kErrProtectedImportNotArchive},
      {"over 96 MiB", {.open_paths = {large}}, kImportPass, kErrProtectedImportNotArchive},
      {"a directory", {.open_paths = {out_.path()}}, kImportPass, kErrProtectedImportNotArchive},
      {"a missing file", {.open_paths = {out_.Join("none.kestrune-protected")}}, kImportPass,
       kErrProtectedImportNotArchive},
      // The flipped byte lands in the sealed text or in what frames it, by the archive's
      // random salt and nonce: either way it is one of the two, never "unavailable".
      {"a damaged archive", {.open_paths = {damaged}}, kImportPass, kErrProtectedImportNotArchive,
       kErrProtectedImportPassphrase},
      {"the wrong passphrase", {.open_paths = {archive_}}, "another passphrase entirely",
       kErrProtectedImportPassphrase},
      {"an empty passphrase", {.open_paths = {archive_}}, "", kErrProtectedKnowledgeUnavailable},
      {"the dialog failing", {.open_error = Error::New("no portal")}, kImportPass, kErrProtectedKnowledgeUnavailable},
  };
  for (const Case& c : cases) {
    window_.SetAnswers(c.answers);
    auto result = bridge_->protected_knowledge().archive().KnowledgeImportProtected(Request("import", c.pass));
    ASSERT_FALSE(result) << c.name;
    const std::string text = result.error().Text();
    EXPECT_TRUE(text == c.said.Text() || (c.or_said && text == c.or_said.Text())) << c.name << ": " << text;
    EXPECT_EQ(Items(), 0u) << c.name;
  }
  EXPECT_EQ(auth_->calls.load(), 1) << "only the fixture's export asked the device owner";
}

// An App with no window has no dialog to ask: refused, with the capability spent.
TEST_F(ProtectedArchiveImportTest, WithoutAWindowThereIsNoDialogToAsk) {
  bridge_ = app_->knowledge();
  ASSERT_FALSE(bridge_->ReplaceSeamsForTesting(Seams()));
  auto vault = bridge_->protected_knowledge().ProtectedVaultForBridge();
  ASSERT_TRUE(vault) << "the vault opens; only the dialog is missing: " << vault.error().Text();
  auto result = bridge_->protected_knowledge().archive().KnowledgeImportProtected(Request("import"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrProtectedKnowledgeUnavailable));
  EXPECT_TRUE(window_.OpenDialogs().empty());
}

// The App's bound method: the passphrase and capability from JSON, a bad request refused.
TEST_F(ProtectedArchiveImportTest, TheBoundMethodImportsAndRefusesABadRequest) {
  ASSERT_NO_FATAL_FAILURE(Open());
  shell::Methods methods = app_->Methods();
  ASSERT_TRUE(methods.contains("KnowledgeImportProtected"));
  auto bad = methods["KnowledgeImportProtected"](Context::Background(), Json::array({"not a request"}));
  EXPECT_FALSE(bad);
  window_.SetAnswers({.open_paths = {archive_}});
  DesktopKnowledgeProtectedArchiveRequest request = Request("import");
  auto done = methods["KnowledgeImportProtected"](
      Context::Background(),
      Json::array({Json{{"capability", request.capability}, {"passphrase", request.passphrase}}}));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, (Json{{"cancelled", false}, {"itemCount", 1}, {"imported", 1}, {"status", "complete"}}));
  EXPECT_EQ(Items(), 1u);
}

}  // namespace
}  // namespace kestrune::desktop
