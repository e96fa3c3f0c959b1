// The session's loaded memory and the notes about its changes that wait for the next
// prompt. Writes are serialised among themselves; the set is reloaded from disk
// outside the lock that readers of the current set take, so they never wait for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/docs.h"

namespace kestrune::control {

class MemoryManager {
 public:
  // Makes set current, as the session is built; null: the session has no memory.
  void replace(std::shared_ptr<const memory::Set> set);

  // Null when the session has no memory.
  std::shared_ptr<const memory::Set> current() const;
  // Keeps note for the next prompt. With a set it is reloaded first, so that the
  // prompt that shows the note also sees the change; without one the note alone is
  // kept.
  void queue(std::string note);
  // Takes the notes no prompt has shown yet, oldest first.
  std::vector<std::string> drainPending();

 private:
  // Reloads set afresh and makes it current, keeping a non-empty note. Called with
  // write_mu_ held.
  void applyWrite(const memory::Set& set, std::string note);

  std::mutex write_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::shared_ptr<const memory::Set> set_;
  std::vector<std::string> pending_;
};

}  // namespace kestrune::control
