// The undo ids of rules saved from approvals: each id names one saved rule until it
// is taken back. An id is what lets the front end take a rule back, so it must not be
// guessable: without secure randomness no id is made and the notice offers no undo.
//
//   PermissionUndos undos;
//   undos.SetForget(forget);                        // forget rewrites the settings file
//   std::string id = undos.Register("Bash(ls:*)");  // "" without an undo
//   Error err = undos.Undo(id, [&](const std::string& rule) { /* the session's grant */ });
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/remembered_permissions.h"

namespace kestrune::control {

class PermissionUndos {
 public:
  using RandomFunc = std::function<Error(void* buf, size_t n)>;

  // Without a forget function no rule can be taken back, and none gets an id. Set
  // once, before any other call.
  void SetForget(ForgetPermissionFunc forget) { forget_ = std::move(forget); }
  // Where ids come from; a failing source leaves a saved rule without undo.
  void SetRandom(RandomFunc fill);
  // The id of the saved rule; "" for a blank rule, without a forget function or
  // when the random source fails.
  std::string Register(std::string_view rule);
  // Forgets the rule the id names, then has revoked drop the session's grant of it;
  // an unknown, used or running id is refused. A failed forget keeps the id.
  Error Undo(std::string_view undo_id, const std::function<void(const std::string& rule)>& revoked);

 private:
  struct Entry {
    std::string rule;
    bool in_flight = false;
  };
  // Fixed before the first Register.
  ForgetPermissionFunc forget_;
  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, Entry> undos_;
  RandomFunc random_;
};

}  // namespace kestrune::control
