// Copied protected values leave the clipboard again on their own: the bridge keeps
// only a keyed digest of the value it placed (never the value), and after the delay,
// at the next copy and at shutdown empties the clipboard only while it still holds
// that very value, so whatever the person copied since stays. At most one value is
// armed at a time; each armed value has its own timer task in the bridge's group.
//
//   Error err = clipboard.PlaceProtectedClipboardValue(secret);  // inside KnowledgeCopyProtected
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::desktop {

// Between a failed attempt and the next, and before a re-armed clearing.
inline constexpr std::chrono::milliseconds kProtectedClipboardRetryDelay{250};
inline constexpr int kProtectedClipboardAttempts = 3;

// The keyed digest of one placed value. Only the bridge's protected lock reads or
// changes it.
struct ProtectedClipboardClearToken {
  std::string digest;  // 32 bytes of HMAC-SHA-256 under the clipboard digest key
  bool active = false;

  // Whether text is the value this token stands for; the computed digest is wiped.
  bool Matches(std::string_view text, std::string_view key) const;
  void Clear();
};

// kErrProtectedKnowledgeUnavailable for an empty value or a key that is not 32 bytes.
Result<ProtectedClipboardClearToken> newProtectedClipboardClearToken(std::string_view value, std::string_view key);

// Raised once, when a timer task has ended.
class ProtectedOneShot {
 public:
  void Raise();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// One armed clearing.
struct ProtectedClipboardClearState {
  ProtectedClipboardClearToken token;
  CancelableContext cancel;  // ends the timer's waits
  std::shared_ptr<ProtectedOneShot> done = std::make_shared<ProtectedOneShot>();
  int retry_count = 0;
  std::chrono::milliseconds delay{0};
};

enum class ProtectedClipboardClearResult { kNotOurs, kCleared, kUndetermined };

// A timer's wait: true once d has passed, false when ctx ended first.
using ProtectedClipboardWait = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

}  // namespace kestrune::desktop
