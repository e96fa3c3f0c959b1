// The service's operation lock: mu() with a record of the thread that holds it, so
// that an operation reached again from inside one (a callback under the lock) is
// refused instead of waiting for itself.
#include "knowledge/service.h"

namespace kestrune::knowledge {

Result<Service::OperationLock> Service::lockOperation() {
  // Only the holder itself can see its own id here: another thread's id is written
  // and cleared while that thread holds mu_, so a stale read never equals ours.
  if (mu_holder_.load() == std::this_thread::get_id()) {
    return Fail(Error::New("knowledge service lock is already held by this thread"));
  }
  mu_.lock();
  mu_holder_.store(std::this_thread::get_id());
  return OperationLock(this);
}

Service::OperationLock::~OperationLock() {
  if (service_ == nullptr) return;
  service_->mu_holder_.store(std::thread::id());
  service_->mu_.unlock();
}

}  // namespace kestrune::knowledge
