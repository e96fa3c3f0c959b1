// The archive import. The person picks the file in the window's open dialog; it is
// read only inside its verified parent, never through a link, and the vault adds
// every item of it or none. The passphrase and the file's bytes are wiped on every
// way out. Imports take no App lock and neither read nor change the export's slot.
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_protected_archive.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_file_unix.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_archive_desktop.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "platform/shell/window.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

using knowledge::vault::kErrProtectedCommitUnverified;
using knowledge::vault::ProtectedArchiveImportResult;

// Wipes the secret or archive bytes of an import on every way out.
class importBytesWipe {
 public:
  explicit importBytesWipe(std::string& bytes) : bytes_(bytes) {}
  importBytesWipe(const importBytesWipe&) = delete;
  importBytesWipe& operator=(const importBytesWipe&) = delete;
  ~importBytesWipe() { clearProtectedDesktopBytes(bytes_); }

 private:
  std::string& bytes_;
};

}  // namespace

Result<std::string> ProtectedArchiveDesktop::PickProtectedImportPath() {
  shell::Window* window = knowledge_.host().KnowledgeWindow();
  if (window == nullptr) return Fail(kErrProtectedKnowledgeUnavailable);
  shell::OpenDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kProtectedImportTitle));
  options.filters = {{std::string(i18n::Say(i18n::text::kProtectedArchiveFilter)), "*.kestrune-protected"}};
  options.default_directory = knowledge_.DialogFolder();
  auto picked = window->OpenFileDialog(options);
  if (!picked) return Fail(kErrProtectedKnowledgeUnavailable);
  std::string chosen = picked->value_or("");
  knowledge_.RememberDialogChoice(chosen);
  return chosen;
}

Result<DesktopKnowledgeProtectedArchiveResult> ProtectedArchiveDesktop::KnowledgeImportProtected(
    const DesktopKnowledgeProtectedArchiveRequest& request) {
  const Error unavailable = kErrProtectedKnowledgeUnavailable;
  if (!protected_knowledge_.ConsumeProtectedCapability(request.capability, "import", ""))
    return Fail(unavailable);
  const Context ctx = knowledge_.BootContext();
  std::string passphrase(request.passphrase);
  importBytesWipe passphrase_wipe(passphrase);
  std::shared_ptr<knowledge::vault::ProtectedVault> vault =
      TRY(protected_knowledge_.ProtectedVaultForBridge());
  const std::string path = TRY(PickProtectedImportPath());
  if (path.empty()) {
    DesktopKnowledgeProtectedArchiveResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  auto read = readProtectedImportFile(path);
  if (!read) return Fail(kErrProtectedImportNotArchive);
  std::string archive = std::move(*read);
  importBytesWipe archive_wipe(archive);

  auto [imported, err] = runDesktopProtectedCall<ProtectedArchiveImportResult>(
      &protected_knowledge_, "import", i18n::Say(i18n::text::kAuthImport),
      [&](const knowledge::ProtectedAccessContext& access) {
        ProtectedArchiveImportResult result;
        Error e = vault->ImportProtectedArchive(ctx, passphrase, archive, access, &result);
        return std::pair{std::move(result), e};
      });
  const bool unverified = err.Is(kErrProtectedCommitUnverified);
  // A refusal here is "unavailable" or the one thing about the archive the person can mend.
  if (err && !unverified) return Fail(err);
  knowledge_.EmitKnowledgeChanged(
      unverified ? "protected_imported_verification_incomplete" : "protected_imported", "");
  DesktopKnowledgeProtectedArchiveResult result;
  result.item_count = imported.Imported;
  result.imported = imported.Imported;
  result.status = unverified ? "committed_verification_incomplete" : "complete";
  return result;
}

}  // namespace kestrune::desktop
