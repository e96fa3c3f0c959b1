/*
 * Gives each saved rule a random hex id and lets that id take the rule back once. Register stores
 * the rule in a map under the mutex; Undo marks the entry, calls the forget function unlocked,
 * then runs the caller's callback and erases the entry. A failed forget clears the mark instead,
 * so the id can be tried again.
 */
#include "control/permission_undos.h"

#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::control {
namespace {

constexpr size_t kUndoIDBytes = 16;

}  // namespace

void PermissionUndos::SetRandom(RandomFunc fill) {
  std::lock_guard lock(mu_);
  random_ = std::move(fill);
}

std::string PermissionUndos::Register(std::string_view rule) {
  std::string trimmed(strings::TrimSpace(rule));
  if (trimmed.empty() || !forget_) return "";
  RandomFunc fill;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that the source itself runs without it.
    fill = random_;
  }
  std::string bytes(kUndoIDBytes, '\0');
  if (!fill) {
    RandomFill(bytes.data(), bytes.size());
  } else if (Error err = fill(bytes.data(), bytes.size())) {
    log::Warn("controller: permission undo id", {{"err", err}});
    return "";
  }
  std::string id = HexEncode(bytes);
  std::lock_guard lock(mu_);
  undos_[id] = Entry{std::move(trimmed), false};
  return id;
}

Error PermissionUndos::Undo(std::string_view undo_id,
                            const std::function<void(const std::string& rule)>& revoked) {
  std::string id(strings::TrimSpace(undo_id));
  std::string rule;
  {
    std::lock_guard lock(mu_);
    auto it = undos_.find(id);
    if (it == undos_.end()) return Error::New("permission undo is unavailable or already used");
    if (it->second.in_flight) return Error::New("permission undo is already in progress");
    it->second.in_flight = true;
    rule = it->second.rule;
  }
  // The settings file is rewritten without the lock; the in-flight mark keeps a
  // second undo of the same id out meanwhile.
  Error err = forget_ ? forget_(rule) : Error::New("permission undo is unavailable");
  if (err) {
    std::lock_guard lock(mu_);
    undos_[id].in_flight = false;
    return err;
  }
  // Runs unlocked and before the erase, so the id reads as in progress until the session's grants
  // are gone.
  revoked(rule);
  std::lock_guard lock(mu_);
  undos_.erase(id);
  return {};
}

}  // namespace kestrune::control
