// The controller's memory writes, forwarded to its memory manager.
#include "control/session_memory.h"

#include "control/controller.h"

#include "control/memory_manager.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

class SessionMemoryNotes : public MemoryNotes {
 public:
  explicit SessionMemoryNotes(std::weak_ptr<Controller> controller) : controller_(std::move(controller)) {}
  Result<std::string> QuickAdd(std::string_view scope, std::string_view note) override {
    auto c = controller_.lock();
    if (!c) return Fail(Error::New("controller is not ready"));
    return c->QuickAdd(scope, note);
  }

 private:
  std::weak_ptr<Controller> controller_;
};

}  // namespace

std::shared_ptr<MemoryNotes> NewSessionMemoryNotes(std::weak_ptr<Controller> controller) {
  return std::make_shared<SessionMemoryNotes>(std::move(controller));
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
