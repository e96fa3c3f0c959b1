// Names of the side files that live beside a session transcript ("<stem>.jsonl").
#pragma once

#include <string>
#include <string_view>

namespace kestrune::store {

// "<stem>.jobs": the background jobs' artifact directory (path trimmed; "" for blank).
std::string SessionJobsDir(std::string_view session_path);
// "<stem>.cleanup-pending.json": the clean-up marker (path trimmed; "" for blank).
std::string SessionCleanupPending(std::string_view session_path);
// "<path>.meta": the metadata sidecar ("" for an empty path).
std::string SessionMeta(std::string_view session_path);
// "<stem>.goal-state.json": the goal state file ("" for an empty path).
std::string SessionGoalState(std::string_view session_path);
// "<stem>.ckpt": the checkpoint journal directory ("" for an empty path).
std::string SessionCheckpointDir(std::string_view session_path);

}  // namespace kestrune::store
