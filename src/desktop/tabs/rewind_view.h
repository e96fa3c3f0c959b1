// What the page sees of a session's checkpoints and of a rewind: the checkpoint list
// with bounded previews of the files a code rewind would touch, a rewind plan as a
// list of file actions, and the outcome of an apply or undo with the controller's
// error folded in, so that the page always learns what happened to the files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::checkpoint {
struct RestorePlan;
}
namespace kestrune::control {
class SessionAPI;
struct RewindResult;
}  // namespace kestrune::control

namespace kestrune::desktop {

// Paths a checkpoint entry lists at most; the counts say how many there are.
inline constexpr int kCheckpointFilePreviewLimit = 60;

struct CheckpointMeta {
  int64_t turn = 0;
  std::string prompt;
  std::vector<std::string> files;  // this checkpoint's paths and all later ones'
  int64_t file_count = 0;
  bool files_truncated = false;
  std::vector<std::string> turn_files;  // this checkpoint's own
  int64_t turn_file_count = 0;
  bool turn_files_truncated = false;
  int64_t time = 0;  // Unix milliseconds
  bool can_code = false;
  bool can_conversation = false;
  int64_t conversation_turns = 0;
};

struct RewindPreviewItemView {
  std::string path;
  std::string action;    // "write" or "delete"
  std::string conflict;  // the plan's conflict kind, or empty
};

struct RewindPreviewView {
  std::string plan_id;
  int64_t turn = 0;
  std::string scope;
  std::vector<RewindPreviewItemView> items;
  bool has_conflicts = false;
  int64_t conversation_turns = 0;
};

struct RewindResultView {
  std::vector<std::string> written, deleted, unchanged;
  std::string outcome;  // "applied", "unchanged", "partial" or "rejected"
  std::string undo_id;
  bool incomplete = false;
  std::string error;
  // The error's words in each language ("en", "zh", "zh-TW") where they are an entry
  // of the program's, so the page says them again after a change of language; empty
  // for words of anything else (git's, the system's), which read as they came.
  std::map<std::string, std::string> error_forms;
  std::string authority;  // "available", "stale" or empty
  // The controller's error itself, not sent: the one-step rewind returns it, so the
  // page is given its words in each language with it.
  Error err;
};

void to_json(Json& j, const CheckpointMeta& v);
void to_json(Json& j, const RewindPreviewItemView& v);
void to_json(Json& j, const RewindPreviewView& v);
void to_json(Json& j, const RewindResultView& v);

// Puts path into list, which stays sorted by bytes, without duplicates, and holds the
// smallest paths seen, at most limit of them.
void InsertCheckpointFilePreview(std::vector<std::string>& list, std::string_view path, int limit);

// The controller's checkpoints as the page lists them, in the controller's order.
std::vector<CheckpointMeta> CheckpointMetas(const control::SessionAPI& ctrl);

// The plan of a preview; scope is the word the page asked with.
RewindPreviewView RewindPreviewOf(const checkpoint::RestorePlan& plan, std::string_view scope);

// The outcome of an apply (undoable true) or an undo. The controller's error travels
// inside the view: "partial" when something changed before it, else "rejected".
RewindResultView RewindResultOf(const control::RewindResult& r, bool undoable);

}  // namespace kestrune::desktop
