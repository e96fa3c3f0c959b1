// The session's loaded memory and the notes about its changes that wait for the next
// prompt. Writes are serialised among themselves; the set is reloaded from disk
// outside the lock that readers of the current set take, so they never wait for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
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

  // The writes of the session's memory. Each reloads the set after it and keeps a
  // note telling the next prompt what changed; without a set each does nothing and
  // answers an empty path.
  // Appends note to the instruction document of scope.
  Result<std::string> quickAdd(std::string_view scope, std::string_view note);
  // Replaces a recognised memory document.
  Result<std::string> saveDoc(std::string_view doc, std::string_view contents);
  Result<std::string> saveMemory(const memory::Memory& entry);
  // Archives the saved memory.
  Error forget(std::string_view name);

 private:
  // Reloads set afresh and makes it current, keeping a non-empty note. Called with
  // write_mu_ held.
  void applyWrite(const memory::Set& set, std::string note);
  // Runs write over the current set with write_mu_ held, then applyWrite with the
  // note it gives; nothing without a set.
  Result<std::string> write(
      const std::function<Result<std::pair<std::string, std::string>>(const memory::Set&)>& write);

  std::mutex write_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::shared_ptr<const memory::Set> set_;
  std::vector<std::string> pending_;
};

}  // namespace kestrune::control
