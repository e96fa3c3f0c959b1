// The file steps of the research task store: names of a task's files, whole-file JSON
// records and JSON-lines logs, all reached through the store directory's handle.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "autoresearch/records.h"
#include "autoresearch/store_dir.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::autoresearch::detail {

inline constexpr std::string_view kTaskDefinitionFile = "state/task_spec.json";
inline constexpr std::string_view kProgressFile = "state/progress.json";
inline constexpr std::string_view kDirectionsFile = "state/directions_tried.json";
inline constexpr std::string_view kFindingsFile = "state/findings.jsonl";
inline constexpr std::string_view kIterationLogFile = "state/iteration_log.jsonl";
inline constexpr std::string_view kHeartbeatFile = "logs/heartbeat.jsonl";

// Files and directories of a task are made with these bits (before umask).
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kDirMode = 0755;

// The validated identifier joined with parts: a path relative to the store directory.
Result<std::string> taskRel(std::string_view id, std::initializer_list<std::string_view> parts = {});

// Encodes value indented by two spaces with a final line feed and replaces rel whole:
// "autoresearch: write %s: %w".
Error writeJSONFile(const StoreDir& dir, const std::string& rel, const Json& value);

// Reads and parses rel: "read %s: %w", "parse %s: %w".
Result<Json> readJSONFile(const StoreDir& dir, const std::string& rel);

// Appends the compact encoding of value and a line feed in one write, making the
// file (and its directory) when missing. The caller holds the task's file lock, so an
// unterminated tail found here is what a killed or failed writer left: it is cut back
// to the last whole line first, and a write that fails part-way is cut back too, so
// one lost record never damages the records around it.
Error appendJSONL(const StoreDir& dir, const std::string& rel, const Json& value);

// Hands every non-blank line of rel, trimmed and parsed, to decode, whatever its
// length. A line that does not parse or decode is skipped with a warning, so one
// damaged record never hides the others; an unterminated last line that does not
// parse is a record another writer is appending and is left out silently.
using LineDecoder = std::function<Error(const Json& line)>;
Error readJSONL(const StoreDir& dir, const std::string& rel, const LineDecoder& decode);

// Validates id and opens the store directory: "autoresearch: task %s not found" when
// there is none, else "autoresearch: open root dir: %w".
Result<StoreDir> openTaskRoot(const std::string& workspace_root, std::string_view id);

// The records of task id, with the errors of readJSONFile and readJSONL.
Result<TaskDefinition> readTaskDefinition(const StoreDir& dir, std::string_view id);
Result<Progress> readProgress(const StoreDir& dir, std::string_view id);
Result<std::vector<Finding>> readFindings(const StoreDir& dir, std::string_view id);
Result<std::vector<Heartbeat>> readHeartbeats(const StoreDir& dir, std::string_view id);

}  // namespace kestrune::autoresearch::detail
