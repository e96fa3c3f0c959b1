// The controller's saves of its transcript; the pipeline they go through, with its
// recoveries, is snapshot_pipeline.h.
#include "control/controller.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"

namespace kestrune::control {

Error Controller::SnapshotRewrite() {
  return saves_->Save(false, true, false);
}
Error Controller::SnapshotForShutdown() {
  return saves_->Save(false, false, true);
}

void Controller::SetSaveRewrite(std::function<Error(agent::Session&, std::string_view)> save) {
  snapshots_->SetSaveRewrite(std::move(save));
}

}  // namespace kestrune::control
