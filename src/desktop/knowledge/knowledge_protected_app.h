// The desktop's one protected vault, as the knowledge bridge holds it: opened best
// effort right after the knowledge service, attached to that service so captures can
// move secrets into it, retried on the user's request after a failure that may pass,
// handed to the protected methods, and closed at shutdown. A vault that fails to open
// never stops the knowledge service; the protected methods then answer
// kErrProtectedKnowledgeUnavailable and nothing else.
//
//   auto vault = TRY(app.knowledge()->protected_knowledge().ProtectedVaultForBridge());
//   auto access = TRY(NewDesktopProtectedAccess("reveal", /*authenticated=*/false));
//   Error err = vault->RevealProtected(ctx, access, id, &secret);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"
#include "knowledge/vault/protected_vault.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class PlatformProtectedAuthenticator;

// The clipboard of protected values: the App window's, whose writes mark the value
// protected; without a window both answer kErrProtectedKnowledgeUnavailable.
class ProtectedClipboard {
 public:
  virtual ~ProtectedClipboard() = default;
  virtual Error WriteText(std::string_view text) = 0;
  virtual Result<std::string> ReadText() = 0;
};

// The one answer of every protected method that cannot go on, whatever the reason:
// the page learns nothing about the vault from it. It has no kind: whatever the page
// does not know by its kind reads as this.
inline const Error kErrProtectedKnowledgeUnavailable = Error::New("protected knowledge is unavailable");

// The kinds of the few refusals the page says otherwise than as "unavailable". The
// page tells them by these alone: their words are the back end's English and stay so
// (callers and logs read them), while the page says each in the interface's language.
inline constexpr std::string_view kProtectedPasswordRefusedReply = "protected-password-refused";
inline constexpr std::string_view kProtectedOwnerCheckRefusedReply = "protected-owner-check-refused";
inline constexpr std::string_view kProtectedImportPassphraseReply = "protected-import-passphrase";
inline constexpr std::string_view kProtectedImportNotArchiveReply = "protected-import-not-archive";
inline constexpr std::string_view kProtectedImportConflictReply = "protected-import-conflict";
inline constexpr std::string_view kProtectedDiskFullReply = "protected-disk-full";
inline constexpr std::string_view kProtectedConfirmationCancelledReply = "protected-confirmation-cancelled";
inline constexpr std::string_view kProtectedPasswordClosedReply = "protected-password-closed";

// A sentinel that names its kind to the page wherever it is wrapped.
inline Error ProtectedRefusalOfKind(std::string text, std::string_view kind) {
  return Error::WithDetail(std::move(text), shell::ReplyKind{std::string(kind)});
}

// The few answers that are about what the person gave, not about the vault, so the
// page can say the one thing to mend (and the full disk, below): the device owner's password was refused, or an
// archive to import opens under another passphrase, is no sealed archive, or holds an
// item that is already here.
inline const Error kErrProtectedOwnerPasswordRefused = ProtectedRefusalOfKind(
    "protected knowledge: the device owner's password was not accepted", kProtectedPasswordRefusedReply);
// The system's own words of why, when it gave some, follow in the text and come to
// the page apart from it, as the reply's reason.
inline const Error kErrProtectedOwnerCheckRefused = ProtectedRefusalOfKind(
    "protected knowledge: the system would not check the device owner's password now",
    kProtectedOwnerCheckRefusedReply);
inline const Error kErrProtectedImportPassphrase = ProtectedRefusalOfKind(
    "protected knowledge: the archive does not open with this passphrase", kProtectedImportPassphraseReply);
inline const Error kErrProtectedImportNotArchive = ProtectedRefusalOfKind(
    "protected knowledge: the file is not a sealed archive", kProtectedImportNotArchiveReply);
inline const Error kErrProtectedImportConflict = ProtectedRefusalOfKind(
    "protected knowledge: an item of the archive is already here", kProtectedImportConflictReply);
// The person answered the program's confirmation with Cancel (or closed it): their
// own choice, so nothing was shown or changed and protected knowledge is fine. It
// follows "unavailable", as every refusal of a confirmation does, so a caller that
// only tells a refusal sees one; the page knows it by the kind
// (protectedConfirmationCancelled).
inline const Error kErrProtectedConfirmationCancelled = Error::New("the confirmation was cancelled");
// The disk (or the person's share of it) is full: nothing was written, and freeing
// space mends it, which a restart of protected knowledge would not. It says nothing
// of the vault.
inline const Error kErrProtectedDiskFull =
    ProtectedRefusalOfKind("protected knowledge: the disk is full", kProtectedDiskFullReply);

enum class ProtectedKnowledgeInitState : uint8_t {
  kNotStarted = 0,
  kInitializing = 1,  // seen by nobody: the attempt holds the protected lock throughout
  kReady = 2,
  kRetryable = 3,
  kTerminal = 4,  // until the application restarts
  kClosed = 5,
  // The vault existed and its state file is gone or unreadable: nothing is written
  // and no retry runs until the person starts a new vault (or restores one into it).
  kStateLost = 6,
};

std::string_view ProtectedKnowledgeInitStateName(ProtectedKnowledgeInitState state);

// How long a failed retry keeps the next one from running.
inline constexpr std::chrono::seconds kProtectedRetryWait{5};
// The clipboard delay when the vault's settings name none.
inline constexpr std::chrono::seconds kProtectedDefaultAutoClear{60};

// "<state dir>/knowledge/protected-v1", beside the knowledge store's version
// directory; "" for a blank state directory.
std::string ProtectedRootForStateDir(std::string_view state_dir);

// The access every desktop vault call carries: the trusted local user, acting on the
// person's own intent, host verified, authenticated as told. Only the sixteen
// purposes the desktop asks for pass, exactly as written; any other gives
// "invalid protected knowledge request".
Result<knowledge::ProtectedAccessContext> NewDesktopProtectedAccess(std::string_view purpose, bool authenticated);

// The key-unavailable error joined with whether a later attempt may pass: terminal
// when cause is or wraps kErrProtectedKeyTerminal, retryable otherwise.
Error ProtectedMasterKeyError(const Error& cause);

// Opens the vault in root with the provider's key and attaches it to service. The
// key bytes are wiped on every way out; an open failure is told only as
// ProtectedMasterKeyError (terminal for a corrupt vault), never with its own text,
// and a vault that lost its state file is also told by carrying (not in the text)
// knowledge::vault::kErrProtectedVaultStateLost. A key the provider found kept marks
// the vault as one that existed.
// options are the vault's own (its file steps and write hooks; the program's are the
// defaults).
Result<std::shared_ptr<knowledge::vault::ProtectedVault>> AttachProtectedVaultBestEffort(
    knowledge::Service* service, std::string_view root, knowledge::vault::MasterKeyProvider* provider,
    knowledge::vault::ProtectedVaultOptions options = {});

// The protected state of the bridge, all of it under the bridge's protected lock.
struct ProtectedKnowledgeState {
  std::shared_ptr<knowledge::vault::ProtectedVault> vault;
  ProtectedKnowledgeInitState init_state = ProtectedKnowledgeInitState::kNotStarted;
  Time retry_not_before;  // zero: no wait
  // Why the last start failed when the keyring said so: "keyring_locked", "no_keyring"
  // or "no_secret_service"; empty otherwise.
  std::string keyring_cause;
  std::string state_dir;  // of the last attempt, reused by a retry
  bool closing = false;
  std::shared_ptr<PlatformProtectedAuthenticator> authenticator;
  std::shared_ptr<ProtectedClipboard> clipboard;
  std::chrono::seconds auto_clear_after{0};
  std::string clipboard_digest_key;  // 32 bytes once ready
  bool clipboard_key_ready = false;
};

}  // namespace kestrune::desktop
