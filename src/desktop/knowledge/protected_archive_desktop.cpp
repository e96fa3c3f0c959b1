// The archive export. The export lock is held throughout, so exports, the recording of
// a waiting second phase and the close follow one another; the dialog, the file write
// and the vault's calls run under it, and a second export waits for the first one's
// dialog to be answered.
#include "desktop/knowledge/knowledge_protected_archive.h"

#include "base/json_shape.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_archive_desktop.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "desktop/settings/workspace_files.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "knowledge/vault/errors.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {
namespace {

using knowledge::vault::kErrProtectedCommitUnverified;
using knowledge::vault::ProtectedArchiveExportResult;

constexpr auto kArchiveRequestFields = json::Fields(
    json::Field{"actor", &DesktopKnowledgeProtectedArchiveRequest::actor, json::Omit::kEmpty},
    json::Field{"capability", &DesktopKnowledgeProtectedArchiveRequest::capability},
    json::Field{"passphrase", &DesktopKnowledgeProtectedArchiveRequest::passphrase});

// One table serves both the encoder and the wire record, so a renamed field changes in both
// together. "cancelled" carries no omit option, unlike the other three, and an export here never
// sets "imported".
constexpr auto kArchiveResultFields =
    json::Fields(json::Field{"cancelled", &DesktopKnowledgeProtectedArchiveResult::cancelled},
                 json::Field{"itemCount", &DesktopKnowledgeProtectedArchiveResult::item_count, json::Omit::kEmpty},
                 json::Field{"imported", &DesktopKnowledgeProtectedArchiveResult::imported, json::Omit::kEmpty},
                 json::Field{"status", &DesktopKnowledgeProtectedArchiveResult::status, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeProtectedArchiveResult, kArchiveResultFields, "KnowledgeProtectedArchiveResult");
// "actor" is read and has no effect: every desktop call acts as the trusted local user.
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeProtectedArchiveRequest, kArchiveRequestFields,
                      "KnowledgeProtectedArchiveRequest");

// Wipes a buffer of secret or archive bytes on every way out.
class desktopBytesWipe {
 public:
  // Keeps a reference and not a copy, so the buffer must outlive the guard: declare the guard
  // after the string it covers. Locals are destroyed in reverse order, so the wipe then runs while
  // the string still exists.
  explicit desktopBytesWipe(std::string& bytes) : bytes_(bytes) {}
  desktopBytesWipe(const desktopBytesWipe&) = delete;
  desktopBytesWipe& operator=(const desktopBytesWipe&) = delete;
  ~desktopBytesWipe() { clearProtectedDesktopBytes(bytes_); }

 private:
  std::string& bytes_;
};

// Committed is tested first because a write can report an error and still have left a file in
// place. Committed with an error, or with VerificationComplete false, gives
// "published_verification_incomplete"; an error without Committed gives "publication_failed". The
// views point at literals, so they stay valid after the call.
std::string_view publicationOutcome(const protectedFileWrite& written) {
  if (!written.result.Committed) return "publication_failed";
  if (written.err || !written.result.VerificationComplete) return "published_verification_incomplete";
  return "published";
}

}  // namespace

Error FromJson(const Json& j, DesktopKnowledgeProtectedArchiveRequest* out) {
  return json::Decode(j, out, kArchiveRequestFields, "DesktopKnowledgeProtectedArchiveRequest");
}

void to_json(Json& j, const DesktopKnowledgeProtectedArchiveResult& v) {
  json::Encode(j, v, kArchiveResultFields);
}

// The token is wiped before the struct is overwritten, since plain assignment doesn't promise to
// erase the old bytes. Afterwards the vault pointer is null, so running this continuation again is
// refused.
void clearProtectedArchiveFinalizeContinuation(protectedArchiveFinalizeContinuation& c) {
  clearProtectedDesktopBytes(c.receipt.Token);
  c = protectedArchiveFinalizeContinuation{};
}

ProtectedArchiveDesktop::ProtectedArchiveDesktop(ProtectedKnowledgeDesktop& protected_knowledge,
                                                 KnowledgeDesktop& bridge, const KnowledgeDesktopSeams& seams)
    : protected_knowledge_(protected_knowledge), knowledge_(bridge), seams_(seams) {}

Result<std::string> ProtectedArchiveDesktop::PickProtectedExportPath() {
  Result<std::string> chosen = std::string();
  // The seam stands in for the whole window branch: no window is needed and no dialog choice is
  // remembered.
  if (seams_.protected_save_dialog) {
    chosen = seams_.protected_save_dialog();
  } else {
    shell::Window* window = knowledge_.host().KnowledgeWindow();
    if (window == nullptr) return Fail(kErrProtectedKnowledgeUnavailable);
    auto picked = window->SaveDialog({.title = std::string(i18n::Say(i18n::text::kProtectedExportTitle)),
                                      // The last knowledge dialog's folder, else the home
                                      // folder; never the one the process started in.
                                      .default_directory = knowledge_.DialogFolder(),
                                      .default_name = std::string(kProtectedExportDefaultName),
                                      .patterns = {"*.kestrune-protected"},
                                      .filter_name = std::string(i18n::Say(i18n::text::kProtectedArchiveFilter))});
    if (!picked) return Fail(kErrProtectedKnowledgeUnavailable);
    // A dialog closed without a choice becomes an empty string, not an error; the export reads an
    // empty path as a cancel.
    chosen = picked->value_or("");
    knowledge_.RememberDialogChoice(*chosen);
  }
  // Only the seam can bring an error this far, as the window branch has already returned on its
  // own failures.
  if (!chosen) return Fail(kErrProtectedKnowledgeUnavailable);
  return protectedExportPathWithExtension(*chosen);
}

// The pair has three meanings: {false, no error} is recorded, {true, error} is recorded but
// unverified, and {false, error} is not recorded. In the first two the continuation has been
// cleared; in the last it is intact, or moved to the waiting slot when keep_pending is set and the
// slot is free.
std::pair<bool, Error> ProtectedArchiveDesktop::RunProtectedArchiveFinalizationLocked(
    const Context& ctx, protectedArchiveFinalizeContinuation& continuation, bool keep_pending) {
  if (!continuation.vault) return {false, kErrProtectedKnowledgeUnavailable};
  const ProtectedArchiveFinalizer finalize =
      seams_.protected_archive_finalizer
          ? seams_.protected_archive_finalizer
          : ProtectedArchiveFinalizer([](const Context& c, knowledge::vault::ProtectedVault& vault,
                                         const knowledge::ProtectedAccessContext& access,
                                         const knowledge::vault::ProtectedArchiveExportReceipt& receipt,
                                         std::string_view outcome) {
              return vault.FinalizeProtectedArchiveExport(c, access, receipt, outcome);
            });
  Error err;
  // At most two tries, one straight after the other, with the same receipt and outcome. A failure
  // followed by a success returns no error, because err is overwritten on each pass.
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = finalize(ctx, *continuation.vault, continuation.access, continuation.receipt, continuation.outcome);
    // Recorded, verified or not: nothing is left to retry.
    if (!err || err.Is(kErrProtectedCommitUnverified)) {
      const bool unverified = static_cast<bool>(err);
      clearProtectedArchiveFinalizeContinuation(continuation);
      return {unverified, err};
    }
    // Once the context itself reports an error a second try is pointless; the caller still gets
    // the finalizer's error, not the context's.
    if (knowledge::protectedContextError(ctx)) break;
  }
  // The slot holds one continuation, and an occupied slot is never overwritten. Exports flush it
  // before they begin, so it is free when they get here.
  if (keep_pending && !protected_archive_pending_) {
    protected_archive_pending_ = std::move(continuation);
    continuation = protectedArchiveFinalizeContinuation{};
  }
  return {false, err};
}

void ProtectedArchiveDesktop::EmitProtectedArchiveFinalizationResult(bool committed_unverified,
                                                                     const Error& err) {
  if (!err) {
    knowledge_.EmitKnowledgeChanged("protected_export_audit_updated", "");
  } else if (committed_unverified || err.Is(kErrProtectedCommitUnverified)) {
    knowledge_.EmitKnowledgeChanged("protected_export_audit_verification_incomplete", "");
  } else {
    knowledge_.EmitKnowledgeChanged("protected_export_audit_pending", "");
  }
}

Error ProtectedArchiveDesktop::FlushProtectedArchiveFinalizationLocked(const Context& ctx) {
  if (!protected_archive_pending_) return {};
  // The continuation passed is the slot's own content, hence keep_pending is false: on failure it
  // simply stays where it is for the next flush.
  auto [unverified, err] = RunProtectedArchiveFinalizationLocked(ctx, *protected_archive_pending_, false);
  EmitProtectedArchiveFinalizationResult(unverified, err);
  // An unverified record counts as done and lets the next export go ahead. Any other error keeps
  // the slot filled and makes the export that called this fail.
  if (err && !unverified) return kErrProtectedKnowledgeUnavailable;
  // The run has only emptied the continuation inside the optional. Without the reset the slot
  // would still count as waiting, and each later flush would fail on its null vault.
  protected_archive_pending_.reset();
  return {};
}

// Takes the export lock, so it blocks while an export is running, its dialog included. The mutex
// is not recursive: a thread that already holds it, as the close does, must not call this.
bool ProtectedArchiveDesktop::ProtectedArchiveFinalizationPending() {
  LockRankGuard rank(LockRank::kProtectedExport);
  std::lock_guard lock(protected_export_mu_);
  return protected_archive_pending_.has_value();
}

void ProtectedArchiveDesktop::CloseProtectedArchiveFinalizationLocked() {
  (void)FlushProtectedArchiveFinalizationLocked(knowledge_.BootContext());
  if (protected_archive_pending_) {
    // Reached only when the last flush failed; the token is wiped before the slot is destroyed.
    clearProtectedArchiveFinalizeContinuation(*protected_archive_pending_);
    protected_archive_pending_.reset();
  }
}

Result<DesktopKnowledgeProtectedArchiveResult> ProtectedArchiveDesktop::KnowledgeExportProtected(
    const DesktopKnowledgeProtectedArchiveRequest& request) {
  const Error unavailable = kErrProtectedKnowledgeUnavailable;
  // Checked before the lock is taken, so a refused request returns at once and doesn't wait behind
  // another export's dialog.
  if (!protected_knowledge_.ConsumeProtectedCapability(request.capability, "export", ""))
    return Fail(unavailable);
  LockRankGuard export_rank(LockRank::kProtectedExport);
  std::lock_guard export_lock(protected_export_mu_);
  const Context ctx = knowledge_.BootContext();
  // A new export never starts while an older one is unrecorded.
  TRY(FlushProtectedArchiveFinalizationLocked(ctx));
  // The request is const, so the passphrase is copied into a string that the guard can wipe on
  // each return below.
  std::string passphrase(request.passphrase);
  desktopBytesWipe passphrase_wipe(passphrase);
  std::shared_ptr<knowledge::vault::ProtectedVault> vault =
      TRY(protected_knowledge_.ProtectedVaultForBridge());
  // The path is chosen before the protected call, so a cancelled dialog ends here with no
  // authentication asked for and no receipt to finalize.
  const std::string path = TRY(PickProtectedExportPath());
  if (path.empty()) {
    DesktopKnowledgeProtectedArchiveResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }

  const ProtectedArchiveExporter exporter =
      seams_.protected_archive_exporter
          ? seams_.protected_archive_exporter
          : ProtectedArchiveExporter([](const Context& c, knowledge::vault::ProtectedVault& v,
                                        const knowledge::ProtectedAccessContext& access, std::string_view pass) {
              // The result is returned beside the error and not dropped on failure, because the
              // unverified case below still needs its receipt and item count.
              ProtectedArchiveExportResult result;
              Error err = v.ExportProtectedArchive(c, pass, access, &result);
              return std::pair{std::move(result), err};
            });
  knowledge::ProtectedAccessContext used;
  auto [exported, err] = runDesktopProtectedCall<ProtectedArchiveExportResult>(
      &protected_knowledge_, "export", i18n::Say(i18n::text::kAuthExport),
      [&](const knowledge::ProtectedAccessContext& access) {
        // The access exists only inside the callback, yet the finalization must present the same
        // one, so it is copied out.
        used = access;
        return exporter(ctx, *vault, access, passphrase);
      });
  desktopBytesWipe archive_wipe(exported.Archive);
  desktopBytesWipe token_wipe(exported.Receipt.Token);
  // Starts as "publication_failed", which stays true on each path that returns before the file
  // write. The shared vault pointer keeps the vault alive if this continuation has to wait beyond
  // the call.
  protectedArchiveFinalizeContinuation continuation{
      .vault = vault, .access = used, .receipt = exported.Receipt, .outcome = "publication_failed"};
  // The receipt was copied, so this token needs a wipe of its own. If the continuation moves to
  // the waiting slot, the guard finds an empty token here and the slot's stays usable.
  desktopBytesWipe continuation_wipe(continuation.receipt.Token);
  // Must come before the general error check, which would turn this case into a plain failure and
  // leave the receipt unfinalized.
  if (err.Is(kErrProtectedCommitUnverified)) {
    // The journal is stored but no file was written: recorded as not published, and
    // answered with a status of its own, never as a finished backup.
    clearProtectedDesktopBytes(exported.Archive);
    auto [unverified, ferr] = RunProtectedArchiveFinalizationLocked(ctx, continuation, true);
    EmitProtectedArchiveFinalizationResult(unverified, ferr);
    knowledge_.EmitKnowledgeChanged("protected_export_prepared_verification_incomplete", "");
    DesktopKnowledgeProtectedArchiveResult prepared;
    prepared.item_count = exported.ItemCount;
    prepared.status = "preparation_committed_verification_incomplete";
    return prepared;
  }
  // A refused password, or a system that would not check one (with its words), is
  // said as such; the page mends either by asking again.
  if (err)
    return Fail(err.Is(kErrProtectedOwnerPasswordRefused) || err.Is(kErrProtectedOwnerCheckRefused) ? err : unavailable);
  // A call that succeeds without any archive bytes still has a receipt, so it is finalized as not
  // published before the failure is returned.
  if (exported.Archive.empty()) {
    auto [unverified, ferr] = RunProtectedArchiveFinalizationLocked(ctx, continuation, true);
    EmitProtectedArchiveFinalizationResult(unverified, ferr);
    return Fail(unavailable);
  }
  const protectedFileWrite written = seams_.protected_file_writer ? seams_.protected_file_writer(path, exported.Archive)
                                                                  : writeProtectedExportFile(path, exported.Archive);
  // Set before the finalization, which records it. A failed write is finalized too, and only then
  // reported as unavailable.
  continuation.outcome = std::string(publicationOutcome(written));
  auto [unverified, ferr] = RunProtectedArchiveFinalizationLocked(ctx, continuation, true);
  EmitProtectedArchiveFinalizationResult(unverified, ferr);
  if (!written.result.Committed) return Fail(unavailable);
  // A finalization error of either kind lowers the status but doesn't fail the export, since the
  // file is there. For example, a verified write whose finalization fails twice answers
  // "committed_verification_incomplete", and its second phase waits in the slot.
  const bool clean = !written.err && written.result.VerificationComplete && !ferr;
  DesktopKnowledgeProtectedArchiveResult result;
  result.item_count = exported.ItemCount;
  result.status = clean ? "complete" : "committed_verification_incomplete";
  return result;
}

}  // namespace kestrune::desktop
