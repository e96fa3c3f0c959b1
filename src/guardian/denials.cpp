/*
 * Keeps a run length and a sliding window of review results, and decides from both when the
 * breaker fires. It also words the two kinds of refusal the agent gets to read.
 */
#include "guardian/denials.h"

#include <algorithm>

#include "base/format.h"

namespace kestrune::guardian {
namespace {

constexpr size_t kWindow = 50;
constexpr int64_t kConsecutiveLimit = 3;
constexpr int64_t kWindowLimit = 10;

}  // namespace

void DenialWindow::push(bool denied) {
  recent_.push_back(denied);
  while (recent_.size() > kWindow) recent_.pop_front();
}

int64_t DenialWindow::countRecentDenials() const {
  return std::count(recent_.begin(), recent_.end(), true);
}

bool DenialWindow::RecordDenial() {
  consecutive_++;
  // Pushed before the limits are checked, so the denial being recorded counts towards them: with
  // nine in the window, this one makes ten.
  push(true);
  // Denials after the breaker has fired are still counted, but report false until Reset.
  if (interrupt_triggered_) return false;
  if (consecutive_ < kConsecutiveLimit && countRecentDenials() < kWindowLimit) return false;
  interrupt_triggered_ = true;
  return true;
}

void DenialWindow::RecordAllow() {
  consecutive_ = 0;
  push(false);
}

void DenialWindow::Reset() {
  consecutive_ = 0;
  recent_.clear();
  // Without this the breaker would stay silent in the next turn.
  interrupt_triggered_ = false;
}

std::string DenyReason(std::string_view risk, std::string_view authorization, std::string_view rationale) {
  return Sprintf("guardian denied: risk=%s, authorization=%s. %s", risk, authorization, rationale);
}

std::string CircuitBreakerReason(int64_t consecutive, int64_t recent) {
  return Sprintf(
      "Guardian auto-review has denied too many requests this turn (%d consecutive, %d in recent window). "
      "Stop "
      "the current approach, report the situation to the user, and request explicit instructions before "
      "continuing.",
      consecutive, recent);
}

}  // namespace kestrune::guardian
