// The count of sink deliveries under way that the App's destructor waits out.
#include "desktop/core/app_events.h"

#include <mutex>

namespace kestrune::desktop {

void AppEvents::EnterSinkEmit() {
  std::lock_guard lock(sink_emit_mu_);
  ++sink_emits_;
}

void AppEvents::LeaveSinkEmit() {
  std::lock_guard lock(sink_emit_mu_);
  if (--sink_emits_ == 0) sink_emit_idle_.notify_all();
}

void AppEvents::WaitSinkEmits() {
  std::unique_lock lock(sink_emit_mu_);
  sink_emit_idle_.wait(lock, [this] { return sink_emits_ == 0; });
}

}  // namespace kestrune::desktop
