// What a summary of the bound conversation holds on to while it waits for the
// writer lifecycle and the model: the transcript object, the path it is bound to and
// the checkpoint binding. Any change of these before the summary is written makes it
// fail rather than rewrite a conversation it never read.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "control/checkpoint_manager.h"

namespace kestrune::agent {
class Session;
}

namespace kestrune::control {

// A summary asked for while a turn runs; its refusal is said in the interface's
// language and wraps this, so callers know it by identity.
inline const Error kErrSummarizeRunning = Error::New("cannot summarize while a turn is running");

inline const Error kErrSummarizeBindingChanged =
    Error::New("summarize session binding changed while waiting");

struct SummarizeBinding {
  std::shared_ptr<agent::Session> session;
  std::string path;
  CheckpointStoreBinding checkpoints;
};

}  // namespace kestrune::control
