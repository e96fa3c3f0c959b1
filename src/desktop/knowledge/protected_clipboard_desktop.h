// The clipboard of protected values on the knowledge bridge: a copied value is placed
// with its clearing armed, which empties the clipboard after the vault's delay while
// it still holds that value; the next copy detaches an armed clearing first (and
// arms it again when its value could not be settled), and the close settles the last
// one. It is given the bridge's seams for the timer's wait, and the protected lock
// with the protected state it guards (the clipboard, the delay, the digest key); the
// armed clearing is its own, under that lock too.
//
//   ProtectedClipboardDesktop& clip = app.knowledge()->protected_knowledge().clipboard();
//   TRY(clip.PlaceProtectedClipboardValue(secret));  // cleared after ProtectedAutoClearAfter()
//   bool armed = clip.ProtectedClipboardArmedForTesting();
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "desktop/knowledge/knowledge_protected_clipboard.h"

namespace kestrune::desktop {

class ProtectedClipboard;
struct KnowledgeDesktopSeams;
struct ProtectedKnowledgeState;

class ProtectedClipboardDesktop {
 public:
  // seams are the bridge's; protected_mu is the protected part's lock
  // (LockRank::kProtected) and state the state it guards. All must outlive it.
  ProtectedClipboardDesktop(const KnowledgeDesktopSeams& seams, std::mutex& protected_mu,
                            ProtectedKnowledgeState& state);
  ProtectedClipboardDesktop(const ProtectedClipboardDesktop&) = delete;
  ProtectedClipboardDesktop& operator=(const ProtectedClipboardDesktop&) = delete;

  // Places a copied value and arms its clearing, emptying the previous one first;
  // cleared_after (when given) is set to the delay that clearing was armed with.
  Error PlaceProtectedClipboardValue(std::string_view value, std::chrono::milliseconds* cleared_after = nullptr);
  // Whether a copied value waits to be cleared, for tests.
  bool ProtectedClipboardArmedForTesting();
  // The clipboard of protected values, installed when the vault first opened.
  std::shared_ptr<ProtectedClipboard> ProtectedClipboardForBridge();
  // The delay before a copied value is cleared, as the vault's settings gave it.
  std::chrono::seconds ProtectedAutoClearAfter();
  bool ProtectedClipboardKeyReady();

  // The lock (LockRank::kProtectedClipboardInstall) that keeps copies apart from
  // each other and from the close, which holds it while it drops the grants and
  // settles the clipboard.
  std::mutex& install_mu() { return protected_clipboard_install_mu_; }
  // At the close, with the install lock held: the armed clearing is cancelled and
  // waited for, a value still ours is cleared, and its token wiped.
  void ShutdownProtectedClipboard();

 private:
  ProtectedClipboardClearResult ClearProtectedClipboardIfOwned(ProtectedClipboard& clipboard,
                                                               ProtectedClipboardClearState& state);
  void WipeClipboardToken(ProtectedClipboardClearState& state);
  void InstallProtectedClipboardClearState(std::shared_ptr<ProtectedClipboard> clipboard,
                                           std::shared_ptr<ProtectedClipboardClearState> state,
                                           std::chrono::milliseconds delay);
  void RunProtectedClipboardTimer(ProtectedClipboard& clipboard,
                                  const std::shared_ptr<ProtectedClipboardClearState>& state);
  std::shared_ptr<ProtectedClipboardClearState> DetachProtectedClipboardOwner(ProtectedClipboard& clipboard);
  void RearmProtectedClipboardOwner(std::shared_ptr<ProtectedClipboard> clipboard,
                                    const std::shared_ptr<ProtectedClipboardClearState>& previous,
                                    std::chrono::milliseconds delay);

  const KnowledgeDesktopSeams& seams_;
  std::mutex& protected_mu_;            // the protected part's: LockRank::kProtected
  ProtectedKnowledgeState& protected_;  // the protected part's, under protected_mu_

  std::mutex protected_clipboard_install_mu_;  // LockRank::kProtectedClipboardInstall
  std::shared_ptr<ProtectedClipboardClearState> protected_clipboard_active_;  // under protected_mu_
  // Last, so its timer tasks are joined before anything they touch goes.
  TaskGroup protected_clipboard_tasks_;
};

}  // namespace kestrune::desktop
