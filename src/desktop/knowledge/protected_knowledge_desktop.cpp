// The protected vault's lifecycle on the knowledge bridge: the best-effort open
// beside the knowledge service, the retry, the vault for the protected methods and
// the close. The whole open, keychain and vault file included, runs under the
// protected lock so that no protected operation sees it half done.
#include "desktop/knowledge/knowledge_protected_app.h"

#include <array>

#include "base/filepath.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "config/secret_paths.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_protected_auth.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/vault/errors.h"

namespace kestrune::desktop {

namespace {

constexpr std::array<std::string_view, 16> kDesktopProtectedPurposes = {
    "copy",          "save",          "import",         "reveal",        "delete",         "export",
    "model_use",     "tool_inject",   "handle_issue",   "index_search",  "audit_review",   "grant_change",
    "settings_read", "metadata_search", "settings_change", "initialization_retry",
};

// The device owner's authentication in the App window's dialog. The vault can open
// before the window exists, so the window is looked up at each prompt rather than
// when the authenticator is installed.
class AppWindowProtectedAuthenticator final : public PlatformProtectedAuthenticator {
 public:
  explicit AppWindowProtectedAuthenticator(KnowledgeHost& host) : host_(host) {}
  Error Authenticate(std::string_view reason) override {
    return NewWindowProtectedAuthenticator(host_.KnowledgeWindow())->Authenticate(reason);
  }

 private:
  KnowledgeHost& host_;
};

}  // namespace

std::string_view ProtectedKnowledgeInitStateName(ProtectedKnowledgeInitState state) {
  switch (state) {
    case ProtectedKnowledgeInitState::kNotStarted:
      return "not started";
    case ProtectedKnowledgeInitState::kInitializing:
      return "initializing";
    case ProtectedKnowledgeInitState::kReady:
      return "ready";
    case ProtectedKnowledgeInitState::kRetryable:
      return "retryable";
    case ProtectedKnowledgeInitState::kTerminal:
      return "terminal";
    case ProtectedKnowledgeInitState::kClosed:
      return "closed";
    case ProtectedKnowledgeInitState::kStateLost:
      return "state lost";
  }
  return "unknown";
}

namespace {

// The vault is sealed, but its files are the protected knowledge itself: no command or
// tool of a session reads them, whatever a leaked key could do with them.
constexpr std::string_view kProtectedRootBelowState = "knowledge/protected-v1";
const config::SecretPathRegistration kProtectedRootSecret(config::SecretRoot::kStateHome, kProtectedRootBelowState);

}  // namespace

std::string ProtectedRootForStateDir(std::string_view state_dir) {
  std::string_view dir = strings::TrimSpace(state_dir);
  if (dir.empty()) return "";
  return filepath::Join(dir, kProtectedRootBelowState);
}

Result<knowledge::ProtectedAccessContext> NewDesktopProtectedAccess(std::string_view purpose, bool authenticated) {
  bool known = false;
  for (std::string_view p : kDesktopProtectedPurposes) known = known || p == purpose;
  if (!known) return Fail(knowledge::kErrInvalidProtectedRequest);
  return knowledge::NewHostVerifiedProtectedAccessContext(authenticated, purpose);
}

Error ProtectedMasterKeyError(const Error& cause) {
  if (cause.Is(kErrProtectedKeyTerminal)) return Join({kErrProtectedKeyUnavailable, kErrProtectedKeyTerminal});
  return Join({kErrProtectedKeyUnavailable, kErrProtectedKeyRetryable, ProtectedKeyringCause(cause)});
}

Result<std::shared_ptr<knowledge::vault::ProtectedVault>> AttachProtectedVaultBestEffort(
    knowledge::Service* service, std::string_view root, knowledge::vault::MasterKeyProvider* provider,
    knowledge::vault::ProtectedVaultOptions options) {
  if (service == nullptr || strings::TrimSpace(root).empty() || provider == nullptr)
    return Fail(kErrProtectedKeyUnavailable);
  auto key = provider->MasterKey();
  if (!key) return Fail(ProtectedMasterKeyError(key.error()));
  if (key->size() != kProtectedMasterKeySize) {
    clearProtectedDesktopBytes(*key);
    return Fail(ProtectedMasterKeyError(Error{}));
  }
  options.existed = options.existed || provider->LastKeyWasKept();
  // The vault keeps its own copy; ours goes before anything else can fail.
  auto fixed = std::make_unique<knowledge::vault::StaticMasterKeyProvider>(*key);
  clearProtectedDesktopBytes(*key);
  auto opened = knowledge::vault::openProtectedVaultObserved(root, fixed.get(), std::move(options));
  if (!opened) {
    const Error& err = opened.error();
    if (err.Is(knowledge::vault::kErrProtectedVaultStateLost)) {
      // Told as terminal, and still known as lost to the state it leads to.
      const Error terminal = ProtectedMasterKeyError(kErrProtectedKeyTerminal);
      return Fail(Error::Wrap(terminal.Text(), {terminal, knowledge::vault::kErrProtectedVaultStateLost}));
    }
    if (err.Is(knowledge::vault::kErrProtectedVaultCorrupt) || err.Is(kErrProtectedKeyTerminal))
      return Fail(ProtectedMasterKeyError(kErrProtectedKeyTerminal));
    return Fail(ProtectedMasterKeyError(Error{}));
  }
  std::shared_ptr<knowledge::vault::ProtectedVault> vault = std::move(*opened);
  service->AttachProtectedVault(vault);
  return vault;
}

ProtectedKnowledgeDesktop::ProtectedKnowledgeDesktop(KnowledgeDesktop& bridge,
                                                     const KnowledgeDesktopSeams& seams,
                                                     std::mutex& knowledge_mu,
                                                     const std::shared_ptr<knowledge::Service>& service)
    : knowledge_(bridge),
      host_(bridge.host()),
      seams_(seams),
      mu_(knowledge_mu),
      service_(service),
      archive_(std::make_unique<ProtectedArchiveDesktop>(*this, bridge, seams)),
      settings_(std::make_unique<ProtectedSettingsDesktop>(*this, bridge, protected_mu_, protected_)),
      sensitive_submissions_(
          std::make_unique<SensitiveSubmissions>(*this, bridge, seams, protected_mu_, protected_)),
      clipboard_(std::make_unique<ProtectedClipboardDesktop>(seams, protected_mu_, protected_)) {}

Context ProtectedKnowledgeDesktop::BootContext() { return knowledge_.BootContext(); }

void ProtectedKnowledgeDesktop::EmitKnowledgeChanged(std::string_view kind, std::string_view id) {
  knowledge_.EmitKnowledgeChanged(kind, id);
}

Time ProtectedKnowledgeDesktop::ProtectedNow() const {
  return seams_.protected_clock != nullptr ? seams_.protected_clock->Now() : SystemClock().Now();
}

void ProtectedKnowledgeDesktop::ProtectedJournal(std::string_view step) const {
  if (seams_.protected_close_journal) seams_.protected_close_journal(step);
}

void ProtectedKnowledgeDesktop::InitializeProtectedKnowledge(knowledge::Service* service, std::string_view state_dir) {
  if (service == nullptr) return;
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  InitializeProtectedLocked(service, state_dir);
}

void ProtectedKnowledgeDesktop::InitializeProtectedLocked(knowledge::Service* service, std::string_view state_dir,
                                                          bool start_new) {
  ProtectedKnowledgeState& st = protected_;
  using enum ProtectedKnowledgeInitState;
  if (st.closing || st.init_state == kInitializing || st.init_state == kReady || st.init_state == kTerminal ||
      st.init_state == kClosed || (st.init_state == kStateLost && !start_new))
    return;
  const Time now = ProtectedNow();
  if (st.init_state == kRetryable && !st.retry_not_before.IsZero() && now.Before(st.retry_not_before)) return;
  const ProtectedKnowledgeInitState before = st.init_state;
  st.init_state = kInitializing;
  st.state_dir = std::string(state_dir);

  const std::string root = ProtectedRootForStateDir(state_dir);
  std::shared_ptr<keychain::SecretStore> store =
      seams_.protected_credential_store ? seams_.protected_credential_store() : nullptr;
  std::unique_ptr<knowledge::vault::MasterKeyProvider> provider =
      root.empty() ? nullptr : newPlatformProtectedMasterKeyProvider(root, store, seams_.protected_key_random);
  knowledge::vault::ProtectedVaultOptions options =
      seams_.protected_vault_options.value_or(knowledge::vault::ProtectedVaultOptions{});
  options.start_new = start_new;
  auto attached = AttachProtectedVaultBestEffort(service, root, provider.get(), std::move(options));
  if (!attached) {
    st.init_state = attached.error().Is(knowledge::vault::kErrProtectedVaultStateLost) ? kStateLost
                    : attached.error().Is(kErrProtectedKeyTerminal)                    ? kTerminal
                                                                                       : kRetryable;
    if (before == kRetryable) st.retry_not_before = now.Add(kProtectedRetryWait);
    const Error keyring = ProtectedKeyringCause(attached.error());
    st.keyring_cause = keyring.Is(kErrProtectedKeyringLocked)    ? "keyring_locked"
                       : keyring.Is(kErrProtectedKeyringMissing) ? "no_keyring"
                       : keyring.Is(kErrProtectedKeyringNoService) ? "no_secret_service"
                                                                   : "";
    log::Warn("desktop: protected knowledge is unavailable",
              {{"state", ProtectedKnowledgeInitStateName(st.init_state)}});
    return;
  }
  st.vault = std::move(*attached);
  st.init_state = kReady;
  st.keyring_cause.clear();
  st.retry_not_before = Time{};
  if (!st.authenticator) {
    st.authenticator = seams_.protected_authenticator
                           ? seams_.protected_authenticator
                           : std::make_shared<AppWindowProtectedAuthenticator>(host_);
  }
  if (!st.clipboard)
    st.clipboard = seams_.protected_clipboard ? seams_.protected_clipboard : NewWindowProtectedClipboard(host_);
  auto access = NewDesktopProtectedAccess("settings_read", false);
  auto settings = access ? st.vault->GetProtectedSettings(Context::Background(), *access)
                         : Result<knowledge::vault::ProtectedSettings>(Fail(access.error()));
  if (!settings) return;
  st.auto_clear_after = std::chrono::seconds(settings->clipboard_timeout_seconds);
  if (st.auto_clear_after <= std::chrono::seconds::zero()) st.auto_clear_after = kProtectedDefaultAutoClear;
  if (!st.clipboard_key_ready) {
    st.clipboard_digest_key = RandomBytes(32);
    st.clipboard_key_ready = st.clipboard_digest_key.size() == 32;
  }
}

Error ProtectedKnowledgeDesktop::RetryProtectedInitializationConsented() {
  std::shared_ptr<knowledge::Service> service;
  {
    LockRankGuard rank(LockRank::kKnowledge);
    std::lock_guard lock(mu_);
    service = service_;
  }
  if (!service) return kErrProtectedKnowledgeUnavailable;
  // A locked keyring is asked to unlock by its own prompt first, the person having
  // asked for the retry. The prompt waits on them, so no lock is held meanwhile; a
  // keyring that stays locked leaves the retry to say so again.
  std::shared_ptr<keychain::SecretStore> store;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (protected_.keyring_cause == "keyring_locked") {
      // The keyring the key provider reads: the given one, else the session's.
      if (seams_.protected_credential_store) store = seams_.protected_credential_store();
      if (!store) store = keychain::NewSecretServiceStore();
    }
  }
  if (store) {
    if (Error unlocked = store->Unlock(BootContext()))
      log::Warn("desktop: the keyring stayed locked", {{"error", unlocked.Text()}});
  }
  bool ready = false;
  {
    // The service is held by this call, so the open may run without the knowledge
    // lock; the protected lock alone keeps two attempts apart.
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    using enum ProtectedKnowledgeInitState;
    if (protected_.init_state == kReady) return {};
    if (protected_.init_state != kRetryable) return kErrProtectedKnowledgeUnavailable;
    const std::string state_dir = protected_.state_dir;  // the attempt stores it again
    InitializeProtectedLocked(service.get(), state_dir);
    ready = protected_.init_state == kReady && protected_.vault;
  }
  if (!ready) return kErrProtectedKnowledgeUnavailable;
  EmitKnowledgeChanged("protected_initialization_ready", "");
  return {};
}

Error ProtectedKnowledgeDesktop::StartNewProtectedVaultConsented() {
  std::shared_ptr<knowledge::Service> service;
  {
    LockRankGuard rank(LockRank::kKnowledge);
    std::lock_guard lock(mu_);
    service = service_;
  }
  if (!service) return kErrProtectedKnowledgeUnavailable;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (protected_.init_state != ProtectedKnowledgeInitState::kStateLost) return kErrProtectedKnowledgeUnavailable;
    const std::string state_dir = protected_.state_dir;
    InitializeProtectedLocked(service.get(), state_dir, true);
    if (protected_.init_state != ProtectedKnowledgeInitState::kReady || !protected_.vault)
      return kErrProtectedKnowledgeUnavailable;
  }
  EmitKnowledgeChanged("protected_initialization_ready", "");
  return {};
}

std::string ProtectedKnowledgeDesktop::KnowledgeProtectedVaultState() {
  (void)ProtectedVaultForBridge();  // opens the knowledge service when nothing was tried yet
  switch (ProtectedInitState()) {
    case ProtectedKnowledgeInitState::kReady:
      return "ready";
    case ProtectedKnowledgeInitState::kStateLost:
      return "state_lost";
    case ProtectedKnowledgeInitState::kRetryable: {
      // What the keyring said, when that is why: the page says the one thing to do.
      LockRankGuard rank(LockRank::kProtected);
      std::lock_guard lock(protected_mu_);
      if (!protected_.keyring_cause.empty()) return protected_.keyring_cause;
      return "unavailable";
    }
    default:
      return "unavailable";
  }
}

Result<std::shared_ptr<knowledge::vault::ProtectedVault>> ProtectedKnowledgeDesktop::ProtectedVaultForBridge() {
  auto read = [this] {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    return std::pair(protected_.vault, protected_.init_state);
  };
  auto [vault, state] = read();
  if (!vault && state == ProtectedKnowledgeInitState::kNotStarted) {
    auto service = knowledge_.OrvelKnowledge();
    if (!service) return Fail(kErrProtectedKnowledgeUnavailable);
    vault = read().first;
  }
  if (!vault) return Fail(kErrProtectedKnowledgeUnavailable);
  return vault;
}

ProtectedKnowledgeInitState ProtectedKnowledgeDesktop::ProtectedInitState() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  return protected_.init_state;
}

// Everything protected ends here, in an order that leaves no window in which a
// capability, a handle or a copied value outlives the vault: the grants go first, the
// clipboard is settled, then the vault leaves the service and is closed.
void ProtectedKnowledgeDesktop::CloseProtectedVault() {
  LockRankGuard export_rank(LockRank::kProtectedExport);
  std::lock_guard export_lock(archive_->export_mu());
  // One last try to record an export's second phase, then the slot goes: the next
  // open settles the journal as interrupted.
  archive_->CloseProtectedArchiveFinalizationLocked();
  {
    LockRankGuard install_rank(LockRank::kProtectedClipboardInstall);
    std::lock_guard install_lock(clipboard_->install_mu());
    {
      LockRankGuard rank(LockRank::kProtected);
      std::lock_guard lock(protected_mu_);
      protected_.closing = true;
      protected_capabilities_.clear();
      protected_handles_.clear();
      sensitive_submissions_->DropSensitiveAuthorizationsLocked();
      ProtectedJournal("grants dropped");
    }
    clipboard_->ShutdownProtectedClipboard();
    ProtectedJournal("clipboard settled");
  }
  std::shared_ptr<knowledge::vault::ProtectedVault> vault;
  {
    LockRankGuard rank(LockRank::kKnowledge);
    std::lock_guard lock(mu_);
    {
      LockRankGuard protected_rank(LockRank::kProtected);
      std::lock_guard plock(protected_mu_);
      vault = std::move(protected_.vault);
      protected_.init_state = ProtectedKnowledgeInitState::kClosed;
      clearProtectedDesktopBytes(protected_.clipboard_digest_key);
      protected_.clipboard_digest_key.clear();
      protected_.clipboard_key_ready = false;
    }
    if (vault && service_) service_->AttachProtectedVault(nullptr);
    ProtectedJournal("vault detached");
  }
  if (vault) {
    if (Error err = vault->Close()) log::Warn("desktop: protected vault close failed", {{"err", err}});
    ProtectedJournal("vault closed");
  }
}

}  // namespace kestrune::desktop
