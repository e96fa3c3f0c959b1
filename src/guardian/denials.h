// The denials of one turn and the circuit breaker over them: three denials in a row,
// or ten among the turn's last fifty reviews, tell the agent once per turn to stop
// and ask the user instead of trying again. Not locked; the session guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace kestrune::guardian {

class DenialWindow {
 public:
  // Records a denial; true when it fires the breaker, which happens once per turn.
  bool RecordDenial();
  void RecordAllow();
  void Reset();
  int64_t consecutive() const { return consecutive_; }
  int64_t countRecentDenials() const;

 private:
  void push(bool denied);
  int64_t consecutive_ = 0;
  std::deque<bool> recent_;  // true = denied, the latest 50 reviews
  bool interrupt_triggered_ = false;
};

std::string DenyReason(std::string_view risk, std::string_view authorization, std::string_view rationale);
std::string CircuitBreakerReason(int64_t consecutive, int64_t recent);

}  // namespace kestrune::guardian
