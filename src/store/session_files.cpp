/*
 * Builds the names by string work alone, without touching the disk. The jobs and clean-up names
 * trim the path first; the other three use it exactly as given.
 */
#include "store/session_files.h"

#include "base/strings.h"

namespace kestrune::store {
namespace {

// Drops one ending at most: "a.jsonl.jsonl" gives "a.jsonl", and "a.txt" stays whole.
std::string Stem(std::string_view path) {
  return std::string(strings::TrimSuffix(path, ".jsonl"));
}

std::string TrimmedSideFile(std::string_view path, std::string_view suffix) {
  // Trimming has to come before Stem, since trailing spaces would hide the ".jsonl" ending.
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return "";
  return Stem(trimmed) + std::string(suffix);
}

std::string SideFile(std::string_view path, std::string_view suffix) {
  if (path.empty()) return "";
  return Stem(path) + std::string(suffix);
}

}  // namespace

std::string SessionJobsDir(std::string_view session_path) {
  return TrimmedSideFile(session_path, ".jobs");
}

std::string SessionCleanupPending(std::string_view session_path) {
  return TrimmedSideFile(session_path, ".cleanup-pending.json");
}

std::string SessionMeta(std::string_view session_path) {
  if (session_path.empty()) return "";
  return std::string(session_path) + ".meta";
}

std::string SessionGoalState(std::string_view session_path) {
  return SideFile(session_path, ".goal-state.json");
}

std::string SessionCheckpointDir(std::string_view session_path) {
  return SideFile(session_path, ".ckpt");
}

}  // namespace kestrune::store
