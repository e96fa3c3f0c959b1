// Where a session's background job files live and what a finished job's metadata
// file holds. Per session a directory beside the transcript ("<stem>.jobs", 0700)
// holds one log per job ("<id>.log") and one metadata file per finished job
// ("<id>.json"), both 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::jobs {

// The session's artifact directory: the transcript path without ".jsonl", plus
// ".jobs"; "" for a blank path.
std::string ArtifactDir(std::string_view transcript_path);

// Deletes the session's artifact directory with everything in it; a blank path or a
// missing directory is no error.
Error RemoveArtifacts(std::string_view transcript_path);

// A finished job's metadata file, written once when it ends.
struct ArtifactMeta {
  std::string id;
  std::string kind;
  std::string label;       // left out when empty
  std::string session_id;  // left out when empty
  std::string status;
  int64_t started_at = 0;
  int64_t finished_at = 0;  // left out when 0
  bool artifact_complete = false;
  std::string artifact_error;  // left out when empty
  std::string log_path;        // the log's base name; left out when empty
};

// Keys "id", "kind", "label", "sessionId", "status", "startedAt", "finishedAt",
// "artifactComplete", "artifactError", "logPath".
void to_json(Json& j, const ArtifactMeta& m);
Error FromJson(const Json& j, ArtifactMeta* m);

// The file's bytes: indented by two spaces, with a line feed at the end.
std::string EncodeMeta(const ArtifactMeta& m);
kestrune::Result<ArtifactMeta> ReadMeta(const std::string& path);

namespace detail {

// Made with missing parents, mode 0700, and set to 0700 when it existed.
Error MakePrivateDir(const std::string& dir);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The entries of dir sorted by name.
kestrune::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// Deletes path and everything below it, never following links; missing is no error.
Error RemoveAll(const std::string& path);

}  // namespace detail
}  // namespace kestrune::jobs
