// The texts the session's hooks asked to be shown to the model (a session start's
// context, for one), waiting for the next prompt the user sends. Each is trimmed and a
// blank one dropped; a prompt takes all that wait, oldest first.
//
//   HookContexts waiting;
//   waiting.Enqueue(hooks->SessionStart(ctx));
//   std::vector<std::string> shown = waiting.Drain();   // empty the next time
//
// Its lock guards only the queue and is a leaf.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kestrune::control {

class HookContexts {
 public:
  void Enqueue(const std::vector<std::string>& texts) {
    std::lock_guard lock(mu_);
    for (const auto& text : texts) {
      std::string_view trimmed = strings::TrimSpace(text);
      if (!trimmed.empty()) waiting_.emplace_back(trimmed);
    }
  }
  std::vector<std::string> Drain() {
    std::lock_guard lock(mu_);
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mu_;  // guards waiting_
  std::vector<std::string> waiting_;
};

}  // namespace kestrune::control
