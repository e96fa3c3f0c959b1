// The page's records of checkpoints and rewinds, built from the controller's.
#include "desktop/tabs/rewind_view.h"

#include <algorithm>
#include <set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "checkpoint/records.h"
#include "control/rewind_plans.h"
#include "control/session_api.h"
#include "i18n/said_forms.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// The key names the page reads are spelled here, once for both the encoder and the wire record
// below, so renaming a key changes both. Keys marked with an Omit rule can be missing from the
// JSON, and a reader has to take a missing truncation flag as false.
constexpr auto kCheckpointMetaFields = json::Fields(
    Field{"turn", &CheckpointMeta::turn}, Field{"prompt", &CheckpointMeta::prompt},
    Field{"files", &CheckpointMeta::files}, Field{"fileCount", &CheckpointMeta::file_count},
    Field{"filesTruncated", &CheckpointMeta::files_truncated, Omit::kZero},
    Field{"turnFiles", &CheckpointMeta::turn_files}, Field{"turnFileCount", &CheckpointMeta::turn_file_count},
    Field{"turnFilesTruncated", &CheckpointMeta::turn_files_truncated, Omit::kZero},
    Field{"time", &CheckpointMeta::time}, Field{"canCode", &CheckpointMeta::can_code},
    Field{"canConversation", &CheckpointMeta::can_conversation},
    Field{"conversationTurns", &CheckpointMeta::conversation_turns});

// A missing "conflict" key means the item has no conflict.
constexpr auto kPreviewItemFields =
    json::Fields(Field{"path", &RewindPreviewItemView::path}, Field{"action", &RewindPreviewItemView::action},
                 Field{"conflict", &RewindPreviewItemView::conflict, Omit::kEmpty});

constexpr auto kPreviewFields =
    json::Fields(Field{"planID", &RewindPreviewView::plan_id}, Field{"turn", &RewindPreviewView::turn},
                 Field{"scope", &RewindPreviewView::scope}, Field{"items", &RewindPreviewView::items},
                 Field{"hasConflicts", &RewindPreviewView::has_conflicts},
                 Field{"conversationTurns", &RewindPreviewView::conversation_turns});

// The lists are written even when empty: the page iterates them without a null check.
constexpr auto kResultFields = json::Fields(
    Field{"written", &RewindResultView::written}, Field{"deleted", &RewindResultView::deleted},
    Field{"unchanged", &RewindResultView::unchanged}, Field{"outcome", &RewindResultView::outcome},
    Field{"undoID", &RewindResultView::undo_id, Omit::kEmpty},
    Field{"incomplete", &RewindResultView::incomplete},
    Field{"error", &RewindResultView::error, Omit::kEmpty},
    Field{"errorForms", &RewindResultView::error_forms, Omit::kEmpty},
    Field{"authority", &RewindResultView::authority, Omit::kEmpty});

}  // namespace

void to_json(Json& j, const CheckpointMeta& v) {
  json::Encode(j, v, kCheckpointMetaFields);
}
void to_json(Json& j, const RewindPreviewItemView& v) {
  json::Encode(j, v, kPreviewItemFields);
}
void to_json(Json& j, const RewindPreviewView& v) {
  json::Encode(j, v, kPreviewFields);
}
void to_json(Json& j, const RewindResultView& v) {
  json::Encode(j, v, kResultFields);
}

// Each record is given the same table its to_json uses, so the two can't drift apart.
KESTRUNE_WIRE_RECORD(CheckpointMeta, kCheckpointMetaFields, "CheckpointMeta");
KESTRUNE_WIRE_RECORD(RewindPreviewItemView, kPreviewItemFields, "RewindPreviewItemView");
KESTRUNE_WIRE_RECORD(RewindPreviewView, kPreviewFields, "RewindPreviewView");
KESTRUNE_WIRE_RECORD(RewindResultView, kResultFields, "RewindResultView");

// Keeps the list sorted in byte order, free of duplicates and no longer than the limit. The binary
// search relies on the list already being sorted. Whatever order paths arrive in, the list ends up
// with the smallest ones, so the preview is stable.
void InsertCheckpointFilePreview(std::vector<std::string>& list, std::string_view path, int limit) {
  if (limit <= 0 || path.empty()) return;
  auto at = std::lower_bound(list.begin(), list.end(), path, [](const std::string& a, std::string_view b) {
    return std::string_view(a) < b;
  });
  if (at != list.end() && *at == path) return;
  if (list.size() < static_cast<size_t>(limit)) {
    list.insert(at, std::string(path));
    return;
  }
  // The position is held as an index because pop_back can invalidate the iterator. With limit 3
  // and a, c, d in the list, b lands at position 1 and pushes out d, while e gets position 3 and
  // is dropped.
  const auto pos = at - list.begin();
  if (pos >= limit) return;
  list.pop_back();
  list.insert(list.begin() + pos, std::string(path));
}

namespace {

// Fills only what the record itself and the history can tell. The cumulative fields (files,
// file_count, files_truncated, can_code) are left for CheckpointMetas, which needs the later
// records too.
CheckpointMeta TurnEntry(const control::SessionAPI& ctrl, const checkpoint::Meta& m) {
  CheckpointMeta e;
  e.turn = m.turn;
  e.prompt = m.prompt;
  for (const auto& p : m.paths) InsertCheckpointFilePreview(e.turn_files, p, kCheckpointFilePreviewLimit);
  e.turn_file_count = static_cast<int64_t>(m.paths.size());
  // The count covers the whole record while the list stops at the limit, so a shorter list means
  // paths were left out.
  e.turn_files_truncated = static_cast<int64_t>(e.turn_files.size()) < e.turn_file_count;
  e.time = m.time.UnixMilli();
  e.can_conversation = ctrl.HistoryGroup().CheckpointHasBoundary(m.turn);
  e.conversation_turns = ctrl.HistoryGroup().CheckpointConversationTurns(m.turn);
  return e;
}

}  // namespace

std::vector<CheckpointMeta> CheckpointMetas(const control::SessionAPI& ctrl) {
  const std::vector<checkpoint::Meta> records = ctrl.HistoryGroup().Checkpoints();
  std::vector<CheckpointMeta> out;
  out.reserve(records.size());
  for (const auto& m : records) out.push_back(TurnEntry(ctrl, m));
  // A code rewind to a checkpoint undoes it and every later one, so each entry's
  // preview gathers the paths from itself to the end.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> running;
  bool later_paths = false;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
  // history skips the loop.
  for (size_t i = records.size(); i-- > 0;) {
    for (const auto& p : records[i].paths) {
      // A path touched in several turns counts once. One already pushed out of the preview needn't
      // be offered again, since the entries that displaced it are all smaller. For turns touching
      // a, then b, then a and c, the counts from last to first are 2, 3 and 3.
      if (seen.insert(p).second) InsertCheckpointFilePreview(running, p, kCheckpointFilePreviewLimit);
    }
    later_paths = later_paths || !records[i].paths.empty();
    // A copy, because running goes on growing for the earlier entries.
    out[i].files = running;
    out[i].file_count = static_cast<int64_t>(seen.size());
    out[i].files_truncated = static_cast<int64_t>(running.size()) < out[i].file_count;
    // True when this checkpoint or a later one touched a file, so a turn without files of its own
    // can still offer a code rewind.
    out[i].can_code = later_paths;
  }
  return out;
}

RewindPreviewView RewindPreviewOf(const checkpoint::RestorePlan& plan, std::string_view scope) {
  RewindPreviewView v;
  v.plan_id = plan.id;
  v.turn = plan.from_turn;
  v.scope = std::string(scope);
  v.conversation_turns = plan.conversation_turns;
  for (const auto& item : plan.items) {
    // A file that was absent at the checkpoint is restored by deleting it; anything else is
    // written back.
    v.items.push_back({item.path, item.before.Absent() ? "delete" : "write", item.conflict});
    v.has_conflicts = v.has_conflicts || !item.conflict.empty();
  }
  return v;
}

namespace {

// Either the flags or a non-empty list is enough, so a run that failed midway still counts as a
// change.
bool Mutated(const checkpoint::RestoreResult& r) {
  return r.workspace_mutated || r.conversation_mutated || !r.written.empty() || !r.deleted.empty();
}

}  // namespace

// Turns a finished or failed run into one of four outcomes: applied or unchanged without an error,
// partial or rejected with one. Pass undoable as false when the run was itself an undo; it then
// gets no undo id, and authority is set only if it was rejected.
RewindResultView RewindResultOf(const control::RewindResult& r, bool undoable) {
  RewindResultView v;
  v.written = r.result.written;
  v.deleted = r.result.deleted;
  v.unchanged = r.result.unchanged;
  const bool mutated = Mutated(r.result);
  v.outcome = mutated ? "applied" : "unchanged";
  if (undoable) {
    v.undo_id = r.result.undo_plan_id;
    if (!v.undo_id.empty()) v.authority = "available";
  }
  if (!r.err) return v;
  // Said as a refusal of the bridge's is: in the reader's language, with its forms.
  v.error = i18n::SaidKeptOrCause(r.err);
  // KeptForms is handed the sentence chosen just above, so error must be set first. Without forms,
  // the list stays empty and its key is omitted.
  if (auto forms = i18n::KeptForms(r.err, v.error))
    v.error_forms = {{"en", forms->en}, {"zh", forms->zh}, {"zh-TW", forms->tw}};
  // Kept for C++ callers only; kResultFields has no key for it.
  v.err = r.err;
  // An error after something changed must not read as a refusal, since the workspace or
  // conversation is no longer as it was.
  if (mutated) {
    v.outcome = "partial";
    v.incomplete = true;
    return v;
  }
  v.outcome = "rejected";
  // An undo whose plan is gone or moved can never succeed; any other refusal may
  // succeed when tried again.
  if (!undoable) {
    // For example, an undo refused with kErrRestorePlanNotFound reports "rejected" with authority
    // "stale", while one refused for another reason keeps "available".
    const bool stale =
        r.err.Is(checkpoint::kErrRestorePlanStale) || r.err.Is(checkpoint::kErrRestorePlanNotFound);
    v.authority = stale ? "stale" : "available";
  }
  return v;
}

}  // namespace kestrune::desktop
