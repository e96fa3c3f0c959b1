// The clearing of copied protected values on the knowledge bridge. The install lock
// keeps copies apart from each other and from the close; the protected lock guards
// the armed state, the digest key and every token, and is never held while the
// clipboard is read or written. A detach or the shutdown cancels the armed timer and
// waits for its end before it touches the clipboard, so two clearings never race.
#include "desktop/knowledge/knowledge_protected_clipboard.h"

#include <openssl/crypto.h>

#include "base/hash.h"
#include "base/random.h"
#include "desktop/core/lock_order.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_clipboard_desktop.h"

namespace kestrune::desktop {

ProtectedClipboardDesktop::ProtectedClipboardDesktop(const KnowledgeDesktopSeams& seams,
                                                     std::mutex& protected_mu, ProtectedKnowledgeState& state)
    : seams_(seams), protected_mu_(protected_mu), protected_(state) {}

// Reads the clipboard, compares it with the state's token and empties it on a match. kUndetermined
// means the read or the write failed, so the value may still be there and the token is needed for
// another try; the other two results settle the matter.
ProtectedClipboardClearResult ProtectedClipboardDesktop::ClearProtectedClipboardIfOwned(
    ProtectedClipboard& clipboard, ProtectedClipboardClearState& state) {
  auto text = clipboard.ReadText();
  if (!text) return ProtectedClipboardClearResult::kUndetermined;
  bool ours = false;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    ours = protected_.clipboard_key_ready && state.token.Matches(*text, protected_.clipboard_digest_key);
  }
  // The text read may be the secret itself, so this copy goes before either return.
  clearProtectedDesktopBytes(*text);
  if (!ours) return ProtectedClipboardClearResult::kNotOurs;
  return clipboard.WriteText("") ? ProtectedClipboardClearResult::kUndetermined
                                 : ProtectedClipboardClearResult::kCleared;
}

// Takes the protected lock itself, which is not recursive: code already holding it clears the
// token directly instead.
void ProtectedClipboardDesktop::WipeClipboardToken(ProtectedClipboardClearState& state) {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  state.token.Clear();
}

// Runs under the install lock held by PlaceProtectedClipboardValue, so no detach can come between
// publishing the state and starting the task whose end it would wait for.
void ProtectedClipboardDesktop::InstallProtectedClipboardClearState(
    std::shared_ptr<ProtectedClipboard> clipboard, std::shared_ptr<ProtectedClipboardClearState> state,
    std::chrono::milliseconds delay) {
  state->delay = delay > std::chrono::milliseconds::zero() ? delay : kProtectedDefaultAutoClear;
  state->cancel = WithCancel(protected_clipboard_tasks_.context());
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    protected_clipboard_active_ = state;
  }
  protected_clipboard_tasks_.Go([this, clipboard = std::move(clipboard), state](const Context&) {
    RunProtectedClipboardTimer(*clipboard, state);
    // Raised even when the timer was cancelled; a detach or the shutdown would otherwise wait for
    // ever.
    state->done->Raise();
  });
}

void ProtectedClipboardDesktop::RunProtectedClipboardTimer(
    ProtectedClipboard& clipboard, const std::shared_ptr<ProtectedClipboardClearState>& state) {
  const ProtectedClipboardWait& wait = seams_.protected_clipboard_wait;
  // A cancelled wait leaves the token as it is, because the canceller makes its own clearing
  // attempt with it.
  if (!wait(state->cancel.ctx, state->delay)) return;
  for (;;) {
    if (ClearProtectedClipboardIfOwned(clipboard, *state) != ProtectedClipboardClearResult::kUndetermined) {
      LockRankGuard rank(LockRank::kProtected);
      std::lock_guard lock(protected_mu_);
      state->token.Clear();
      // A detach may already have emptied the slot while this attempt ran; the comparison keeps
      // the timer from dropping any state but its own.
      if (protected_clipboard_active_ == state) protected_clipboard_active_.reset();
      return;
    }
    // Left armed after the last attempt: the next copy or the shutdown tries again.
    if (++state->retry_count >= kProtectedClipboardAttempts) return;
    if (!wait(state->cancel.ctx, kProtectedClipboardRetryDelay)) return;
  }
}

// Returns the previous state only when its value could not be settled, and null when nothing was
// armed or the value is cleared or not ours.
std::shared_ptr<ProtectedClipboardClearState> ProtectedClipboardDesktop::DetachProtectedClipboardOwner(
    ProtectedClipboard& clipboard) {
  std::shared_ptr<ProtectedClipboardClearState> previous;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    previous = std::move(protected_clipboard_active_);
  }
  if (!previous) return nullptr;
  previous->cancel.cancel();
  // The protected lock must be free here: the timer may need it to finish before it raises done.
  previous->done->Wait();
  if (ClearProtectedClipboardIfOwned(clipboard, *previous) == ProtectedClipboardClearResult::kUndetermined)
    return previous;
  WipeClipboardToken(*previous);
  return nullptr;
}

void ProtectedClipboardDesktop::RearmProtectedClipboardOwner(
    std::shared_ptr<ProtectedClipboard> clipboard,
    const std::shared_ptr<ProtectedClipboardClearState>& previous, std::chrono::milliseconds delay) {
  if (!previous) return;
  // The old state's cancel has fired, so a timer on it would stop at its first wait; a new state
  // takes over the token.
  auto fresh = std::make_shared<ProtectedClipboardClearState>();
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    // Inactive when the timer settled the value just before the detach and the detach's own read
    // then failed; nothing is left to clear.
    if (!previous->token.active) return;
    fresh->token = previous->token;
    // The count goes on from here, so a state that had used up its attempts gets one try per
    // re-arming, not a full round.
    fresh->retry_count = previous->retry_count;
    previous->token.Clear();
  }
  InstallProtectedClipboardClearState(std::move(clipboard), std::move(fresh), delay);
}

Error ProtectedClipboardDesktop::PlaceProtectedClipboardValue(std::string_view value,
                                                              std::chrono::milliseconds* cleared_after) {
  LockRankGuard install_rank(LockRank::kProtectedClipboardInstall);
  std::lock_guard install(protected_clipboard_install_mu_);
  std::shared_ptr<ProtectedClipboard> clipboard;
  std::chrono::milliseconds delay{0};
  Result<ProtectedClipboardClearToken> token = Fail(kErrProtectedKnowledgeUnavailable);
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    if (protected_.closing) return kErrProtectedKnowledgeUnavailable;
    clipboard = protected_.clipboard;
    delay = protected_.auto_clear_after;
    // The key is made on the first copy if the open did not make it, and then kept, so tokens of
    // earlier copies still match. A result of the wrong size leaves it not ready, and the next
    // copy draws again.
    if (!protected_.clipboard_key_ready) {
      protected_.clipboard_digest_key = RandomBytes(32);
      if (protected_.clipboard_digest_key.size() != 32) return kErrProtectedKnowledgeUnavailable;
      protected_.clipboard_key_ready = true;
    }
    token = newProtectedClipboardClearToken(value, protected_.clipboard_digest_key);
  }
  // Checked before the detach, so a refused copy, such as one of an empty value, leaves the
  // earlier clearing armed.
  if (!clipboard || !token) return kErrProtectedKnowledgeUnavailable;
  std::shared_ptr<ProtectedClipboardClearState> previous = DetachProtectedClipboardOwner(*clipboard);
  // On failure the previous value may still be there, so an unsettled one gets its clearing back
  // before the copy is refused.
  if (clipboard->WriteText(value)) {
    RearmProtectedClipboardOwner(clipboard, previous, kProtectedClipboardRetryDelay);
    token->Clear();
    return kErrProtectedKnowledgeUnavailable;
  }
  if (previous) WipeClipboardToken(*previous);  // its value was just overwritten
  auto state = std::make_shared<ProtectedClipboardClearState>();
  state->token = std::move(*token);
  InstallProtectedClipboardClearState(std::move(clipboard), std::move(state), delay);
  if (cleared_after != nullptr) *cleared_after = delay;
  return {};
}

// Needs the protected lock free, and must run before the close wipes the digest key, without which
// no value would be recognised as ours.
void ProtectedClipboardDesktop::ShutdownProtectedClipboard() {
  std::shared_ptr<ProtectedClipboard> clipboard;
  std::shared_ptr<ProtectedClipboardClearState> state;
  {
    LockRankGuard rank(LockRank::kProtected);
    std::lock_guard lock(protected_mu_);
    clipboard = protected_.clipboard;
    state = std::move(protected_clipboard_active_);
  }
  if (!state) return;
  state->cancel.cancel();
  state->done->Wait();
  if (clipboard) {
    for (int attempt = 0; attempt < kProtectedClipboardAttempts; ++attempt)
      if (ClearProtectedClipboardIfOwned(*clipboard, *state) != ProtectedClipboardClearResult::kUndetermined) break;
  }
  WipeClipboardToken(*state);
}

std::chrono::seconds ProtectedClipboardDesktop::ProtectedAutoClearAfter() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  return protected_.auto_clear_after;
}

bool ProtectedClipboardDesktop::ProtectedClipboardArmedForTesting() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // Also true after the timer used up its attempts, since the state then stays in the slot.
  return protected_clipboard_active_ != nullptr;
}

bool ProtectedClipboardDesktop::ProtectedClipboardKeyReady() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  return protected_.clipboard_key_ready;
}

std::shared_ptr<ProtectedClipboard> ProtectedClipboardDesktop::ProtectedClipboardForBridge() {
  LockRankGuard rank(LockRank::kProtected);
  std::lock_guard lock(protected_mu_);
  // Null from the moment the close begins, though the clipboard itself stays for the shutdown to
  // use.
  return protected_.closing ? nullptr : protected_.clipboard;
}

}  // namespace kestrune::desktop
