// An Authenticator for tests of what asks the device owner: it answers each call with
// the next of its codes (kFailed once they run out) and keeps the reasons it was asked
// with.
//
//   ownerauth::testing::ScriptedAuthenticator auth({ownerauth::kCancelled});
//   ... code under test calls auth.Authenticate("reason") ...
//   EXPECT_EQ(auth.Reasons(), (std::vector<std::string>{"reason"}));
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ownerauth/ownerauth.h"

namespace kestrune::ownerauth::testing {

class ScriptedAuthenticator final : public Authenticator {
 public:
  explicit ScriptedAuthenticator(std::vector<int32_t> codes = {}) {
    for (int32_t code : codes) codes_.push_back({code, {}});
  }
  int32_t Authenticate(std::string_view reason) override;
  Outcome Check(std::string_view reason) override;
  void Push(int32_t code);
  // The next answer is kRefused, with said as the system's words.
  void PushRefusal(std::string said);
  // Drops the codes not used yet, so a test can script the next calls from scratch.
  void Clear();
  std::vector<std::string> Reasons() const;

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> codes_;
  std::vector<std::string> reasons_;
};

// A PasswordPrompt answering from a list: each entry is the text typed, or none for a
// cancel; once the list runs out it cancels. It keeps every request it was shown.
class ScriptedPrompt {
 public:
  explicit ScriptedPrompt(std::vector<std::optional<std::string>> answers = {})
      : answers_(answers.begin(), answers.end()) {}
  PasswordPrompt Prompt();
  std::vector<PasswordRequest> Requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<PasswordRequest> requests_;
};

}  // namespace kestrune::ownerauth::testing
