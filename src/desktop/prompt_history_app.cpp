// The composer's prompt history on the App: one kept tape, rebuilt when the active
// session directory or session changes or when a caller drops it, over the order of
// the sessions the App keeps between tapes (dropping a tape leaves it, since it is
// checked against the sidecars each time).
#include <algorithm>

#include "agent/store/session_list.h"
#include "base/timeutil.h"
#include "desktop/app.h"
#include "desktop/prompt_history.h"
#include "desktop/session_paths.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<PromptHistoryResult> App::ScanPromptHistory(std::string_view request) {
  const PromptHistoryRequest req = ParsePromptHistoryRequest(request);
  const std::string dir = ActiveSessionDir();
  const std::string active = ActiveSessionPath(dir);
  std::string current;
  if (!active.empty())
    if (auto valid = ValidateSessionPath(dir, active)) current = valid->path;

  std::lock_guard lock(prompt_history_mu_);
  if (!prompt_history_tape_ || prompt_history_tape_->dir() != dir || prompt_history_tape_->current() != current) {
    // A rebuilt tape never repeats a nonce, so a caller holding the old one cannot
    // take the new tape for the one it has.
    const int64_t nonce = std::max(SystemClock().Now().UnixNano(), prompt_history_last_nonce_ + 1);
    if (!prompt_history_order_) prompt_history_order_ = std::make_shared<agent::SessionOrderCache>();
    auto built = PromptHistoryTape::Build(dir, current, nonce, prompt_history_order_.get());
    if (!built) return Fail(built.error());
    prompt_history_last_nonce_ = nonce;
    prompt_history_tape_ = std::make_shared<PromptHistoryTape>(std::move(*built));
  }
  PromptHistoryTape& tape = *prompt_history_tape_;
  if (req.legacy && !req.nonce.empty() && req.nonce == tape.nonce()) {
    PromptHistoryResult unchanged;
    unchanged.nonce = tape.nonce();
    return unchanged;
  }
  return tape.ReadOlder(req.cursor, req.limit);
}

void App::SetPromptHistoryOrderClock(const Clock& clock) {
  std::lock_guard lock(prompt_history_mu_);
  prompt_history_order_ = std::make_shared<agent::SessionOrderCache>(clock);
}

void App::InvalidatePromptHistoryCache() {
  std::lock_guard lock(prompt_history_mu_);
  prompt_history_tape_.reset();
}

}  // namespace kestrune::desktop
