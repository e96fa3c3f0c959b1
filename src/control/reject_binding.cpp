// The controller's side of selective reject: the session's reject service, installed
// by its owner under the bound session's locks.
#include "control/checkpoint_manager.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/selective_reject.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

Error Controller::ConfigureProvenanceReject(RejectResolver resolver) {
  if (selective_reject_) return selective_reject_->ConfigureBound(std::move(resolver), *bound_);
  return Error::New(resolver ? "configure selective reject: the session's reject service was handed over"
                             : "configure selective reject: snapshot resolver is required");
}

}  // namespace kestrune::control
