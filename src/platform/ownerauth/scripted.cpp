// The scripted authenticator and prompt of the tests.
#include "platform/ownerauth/scripted.h"

namespace kestrune::ownerauth::testing {

// Takes no lock itself, because Check locks mu_, which is not recursive. The refusal's words are
// dropped here.
int32_t ScriptedAuthenticator::Authenticate(std::string_view reason) { return Check(reason).code; }

Outcome ScriptedAuthenticator::Check(std::string_view reason) {
  std::lock_guard lock(mu_);
  // Recorded before the script is looked at, so a call made after the codes ran out still shows in
  // Reasons().
  reasons_.emplace_back(reason);
  if (codes_.empty()) return {kFailed, {}};
  Outcome next = codes_.front();
  codes_.pop_front();
  return next;
}

// The recorded reasons stay, so Reasons() still lists the calls made before.
void ScriptedAuthenticator::Clear() {
  std::lock_guard lock(mu_);
  codes_.clear();
}

void ScriptedAuthenticator::Push(int32_t code) {
  std::lock_guard lock(mu_);
  codes_.push_back({code, {}});
}

void ScriptedAuthenticator::PushRefusal(std::string said) {
  std::lock_guard lock(mu_);
  codes_.push_back({kRefused, std::move(said)});
}

std::vector<std::string> ScriptedAuthenticator::Reasons() const {
  std::lock_guard lock(mu_);
  return reasons_;
}

PasswordPrompt ScriptedPrompt::Prompt() {
  // The callable keeps a bare this, so the ScriptedPrompt must outlive whatever holds it.
  return [this](const PasswordRequest& req) -> Result<std::optional<std::string>> {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // A successful Result with no text inside: a cancel, not a failed prompt. With answers
    // {"wrong"}, the second request gets this.
    if (answers_.empty()) return std::optional<std::string>();
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  };
}

std::vector<PasswordRequest> ScriptedPrompt::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace kestrune::ownerauth::testing
