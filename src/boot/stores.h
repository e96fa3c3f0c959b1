// The session directory's sub-agent transcripts and persistent workers, with what an
// earlier process left "running" marked as interrupted.
#pragma once

#include <optional>
#include <string_view>

#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "base/error.h"

namespace kestrune::boot {

// None for a blank directory: nothing is then kept.
Result<std::optional<agent::SubagentStore>> newSubagentStore(std::string_view session_dir);
Result<std::optional<agent::WorkerStore>> newWorkerStore(std::string_view session_dir);

}  // namespace kestrune::boot
