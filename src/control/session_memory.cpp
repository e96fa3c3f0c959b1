// The front door's memory notes over the session's memory manager.
#include "control/session_memory.h"

#include "control/controller.h"

#include "control/memory_manager.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

class SessionMemoryNotes : public MemoryNotes {
 public:
  explicit SessionMemoryNotes(std::weak_ptr<MemoryManager> memory) : memory_(std::move(memory)) {}
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override {
    // The locked pointer lives until the return, so the manager cannot be destroyed in the middle
    // of a write. Once it has expired, the caller gets an error and the note is not kept anywhere.
    auto memory = memory_.lock();
    if (!memory) return Fail(Error::New("controller is not ready"));
    return memory->quickAdd(scope, note);
  }

 private:
  std::weak_ptr<MemoryManager> memory_;
};

}  // namespace

// Takes no strong reference, so holding these notes does not prolong the manager's life.
std::shared_ptr<MemoryNotes> NewSessionMemoryNotes(std::weak_ptr<MemoryManager> memory) {
  return std::make_shared<SessionMemoryNotes>(std::move(memory));
}

}  // namespace kestrune::control
