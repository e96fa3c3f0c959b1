// The walks over a "subagents" folder: listing and deleting by parent conversation,
// and the start-up repair of runs left "running".
#include <sys/stat.h>

#include <cerrno>

#include "agent/store/session_store_files.h"
#include "agent/subagent/subagent_store.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {
namespace {

// The references of the metadata files in dir, in name order; a missing folder has
// none. Directories and names that are not "<valid ref>.meta.json" are passed over.
Result<std::vector<std::string>> metaRefs(const std::string& dir) {
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> refs;
  for (const auto& entry : *entries) {
    auto [ref, is_meta] = strings::CutSuffix(entry.name, kSubagentMetaExt);
    if (!is_meta || !validSubagentRef(ref)) continue;
    bool is_dir = entry.IsDir();
    if (entry.type == 0) {
      struct stat st {};
      is_dir = lstat(filepath::Join(dir, entry.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) refs.emplace_back(ref);
  }
  return refs;
}

// What the session store keeps beside a transcript it saved: its revision sidecar
// and the lock files of both.
std::vector<std::string> transcriptSideFiles(const std::string& transcript) {
  return {transcript + ".lock", transcript + ".meta", transcript + ".meta.lock"};
}

Error removeIfPresent(const std::string& path) {
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return fileutil::PathError("remove", path, errno);
}

}  // namespace

Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view session_dir,
                                                            std::string_view parent_session) {
  std::string_view dir_in = strings::TrimSpace(session_dir);
  std::string_view parent = strings::TrimSpace(parent_session);
  std::vector<SubagentArtifact> out;
  if (dir_in.empty() || parent.empty()) return out;
  std::string dir = filepath::Join(dir_in, kSubagentsDirName);
  for (const std::string& ref : TRY(metaRefs(dir))) {
    std::string meta_path = filepath::Join(dir, ref + std::string(kSubagentMetaExt));
    std::string data = TRY(detail::readWholeFile(meta_path));
    auto meta = ParseSubagentMeta(data);
    if (!meta || strings::TrimSpace(meta->parent_session) != parent) continue;
    SubagentArtifact artifact;
    artifact.ref = ref;
    artifact.session_path = filepath::Join(dir, ref + std::string(kSubagentTranscriptExt));
    artifact.meta_path = std::move(meta_path);
    for (std::string& side : transcriptSideFiles(artifact.session_path)) {
      struct stat st {};
      if (lstat(side.c_str(), &st) == 0) artifact.side_paths.push_back(std::move(side));
    }
    artifact.meta = std::move(*meta);
    out.push_back(std::move(artifact));
  }
  return out;
}

// The metadata file goes last, so a deletion cut short leaves it to be found by the
// next one.
Error DeleteSubagentsByParent(std::string_view session_dir, std::string_view parent_session) {
  for (const SubagentArtifact& artifact : TRY(ListSubagentsByParent(session_dir, parent_session))) {
    TRY(removeIfPresent(artifact.session_path));
    for (const std::string& side : transcriptSideFiles(artifact.session_path)) TRY(removeIfPresent(side));
    TRY(removeIfPresent(artifact.meta_path));
  }
  return {};
}

StaleRunCleanup SubagentStore::CleanupStaleRunning() const {
  StaleRunCleanup result;
  if (!state_) return result;
  // Writers killed inside a write left their temporary files; one killed before its
  // reference's first write left a name that no later write of it would clear.
  fileutil::detail::SweepStaleTempsByName(Dir());
  auto refs = metaRefs(Dir());
  if (!refs) {
    result.err = refs.error();
    return result;
  }
  for (const std::string& ref : *refs) {
    auto meta = LoadMeta(ref);
    if (!meta) {
      result.err = meta.error();
      return result;
    }
    if (meta->status != kSubagentRunning || RunOwnerAlive(meta->owner)) continue;
    meta->status = std::string(kSubagentInterrupted);
    meta->updated_at = now();
    if (Error err = saveMeta(*meta)) {
      result.err = err;
      return result;
    }
    ++result.changed;
  }
  return result;
}

}  // namespace kestrune::agent
