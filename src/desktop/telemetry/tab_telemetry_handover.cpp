// The copy of a record that goes with a runtime to its next holder.
#include "desktop/telemetry/flush.h"

namespace kestrune::desktop::telemetry {

std::shared_ptr<TabTelemetry> TabTelemetry::CopyForHandover() {
  std::lock_guard lock(persist_mu_);
  auto copy = Create(Options{after_func_, save_, clock_});
  copy->record_.Replace(record_.Copy());
  copy->dirty_ = dirty_;
  copy->generation_ = generation_;
  copy->persist_path_ = persist_path_;
  copy->persisted_hook_ = persisted_hook_;
  return copy;
}

}  // namespace kestrune::desktop::telemetry
