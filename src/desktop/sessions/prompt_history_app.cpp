// The composer's prompt history: one kept tape, rebuilt when the active session
// directory or session changes or when a caller drops it, over the order of the
// sessions kept between tapes (dropping a tape leaves it, since it is checked against
// the sidecars each time).
#include <algorithm>

#include "agent/store/session_list.h"
#include "base/timeutil.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<PromptHistoryResult> PromptHistory::Scan(std::string_view request) {
  const PromptHistoryRequest req = ParsePromptHistoryRequest(request);
  const std::string dir = active_dir_();
  const std::string active = active_path_(dir);
  std::string current;
  if (!active.empty())
    if (auto valid = ValidateSessionPath(dir, active)) current = valid->path;

  std::lock_guard lock(mu_);
  if (!tape_ || tape_->dir() != dir || tape_->current() != current) {
    // A rebuilt tape never repeats a nonce, so a caller holding the old one cannot
    // take the new tape for the one it has.
    const int64_t nonce = std::max(SystemClock().Now().UnixNano(), last_nonce_ + 1);
    if (!order_) order_ = std::make_shared<agent::SessionOrderCache>();
    auto built = PromptHistoryTape::Build(dir, current, nonce, order_.get());
    if (!built) return Fail(built.error());
    last_nonce_ = nonce;
    tape_ = std::make_shared<PromptHistoryTape>(std::move(*built));
  }
  PromptHistoryTape& tape = *tape_;
  if (req.legacy && !req.nonce.empty() && req.nonce == tape.nonce()) {
    PromptHistoryResult unchanged;
    unchanged.nonce = tape.nonce();
    return unchanged;
  }
  return tape.ReadOlder(req.cursor, req.limit);
}

void PromptHistory::SetOrderClock(const Clock& clock) {
  std::lock_guard lock(mu_);
  order_ = std::make_shared<agent::SessionOrderCache>(clock);
}

void PromptHistory::Invalidate() {
  std::lock_guard lock(mu_);
  tape_.reset();
}

}  // namespace kestrune::desktop
