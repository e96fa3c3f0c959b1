// The controller's memory writes, forwarded to its memory manager, and the front
// door's memory notes over that manager.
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
    auto memory = memory_.lock();
    if (!memory) return Fail(Error::New("controller is not ready"));
    return memory->quickAdd(scope, note);
  }

 private:
  std::weak_ptr<MemoryManager> memory_;
};

}  // namespace

std::shared_ptr<MemoryNotes> NewSessionMemoryNotes(std::weak_ptr<MemoryManager> memory) {
  return std::make_shared<SessionMemoryNotes>(std::move(memory));
}

Result<std::string> Controller::QuickAdd(std::string_view scope, std::string_view note) {
  return memory_->quickAdd(scope, note);
}

Result<std::string> Controller::SaveDoc(std::string_view doc, std::string_view contents) {
  return memory_->saveDoc(doc, contents);
}

Result<std::string> Controller::SaveMemory(const memory::Memory& entry) {
  return memory_->saveMemory(entry);
}

Error Controller::ForgetMemory(std::string_view name) {
  return memory_->forget(name);
}

}  // namespace kestrune::control
