// The change list the page shows for a tab, and how the provenance of each changed
// file becomes its view: its sources and turns, and where the size budgets allow its
// hunks, each of which is also filed, with the exact bytes it was computed from, into
// the change snapshot that later authorises rejecting it.
//
//   WorkspaceChangeViewsInput in;  // root token, states, the read contents and reasons, ...
//   in.snapshot = &snapshot;       // receives every file that got hunks
//   std::vector<WorkspaceChangeView> views = WorkspaceChangeViews(in);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "checkpoint/records.h"
#include "control/checkpoint_manager.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "provenance/records.h"

namespace kestrune::desktop {

inline constexpr int64_t kWorkspaceChangeViewFileLimit = 4194304;
inline constexpr int64_t kWorkspaceChangeViewAggregateLimit = 33554432;

struct WorkspaceHunkView {
  std::string id;
  int64_t before_line = 0;
  int64_t before_count = 0;
  int64_t after_line = 0;
  int64_t after_count = 0;
  std::string header;
  std::vector<std::string> lines;  // null in JSON when empty
  std::string snapshot_id;
};

struct WorkspaceChangeView {
  std::string path;
  std::string old_path;
  std::vector<std::string> sources;
  std::vector<std::string> provenance;
  std::string attribution_reason;
  checkpoint::Fingerprint current_fingerprint;
  std::string git_status;
  std::vector<int64_t> turns;  // null in JSON when empty
  std::string latest_prompt;
  int64_t latest_time = 0;  // Unix milliseconds
  std::vector<WorkspaceHunkView> hunks;
  bool file_level = false;
  std::string hunk_unavailable_reason;
  std::string snapshot_id;
};

struct WorkspaceChangesView {
  std::vector<WorkspaceChangeView> files;
  bool git_available = true;
  std::string git_state = "ready";  // "ready", "not_repository" or "unavailable"
  std::string git_err;
  std::string git_branch;
  bool partial = false;
  std::string partial_reason;
  int64_t omitted_count = 0;
  std::vector<WorkspaceChangeOmittedGroup> omitted_groups;
  bool stale = false;
  std::string stale_reason;
};

// The page's records; the back end only writes them.
void to_json(Json& j, const WorkspaceChangeOmittedGroup& g);
void to_json(Json& j, const WorkspaceHunkView& h);
void to_json(Json& j, const WorkspaceChangeView& v);
void to_json(Json& j, const WorkspaceChangesView& v);

struct WorkspaceChangeViewsInput {
  std::string root_token;
  std::vector<provenance::FileState> states;
  const std::map<std::string, std::string>* contents = nullptr;
  const std::map<std::string, std::string>* reasons = nullptr;
  WorkspaceChangeSnapshot* snapshot = nullptr;  // receives the files with hunks
  const control::CheckpointProvenanceSnapshot* binding = nullptr;
  std::function<void(const std::string& path)> before_read;
  int64_t file_limit = 0;       // <= 0: kWorkspaceChangeViewFileLimit
  int64_t aggregate_limit = 0;  // <= 0: kWorkspaceChangeViewAggregateLimit
};
// One view per listable state, most sources first, then by lower-cased path. Never
// fails: every obstacle is a file-level view with its reason.
std::vector<WorkspaceChangeView> WorkspaceChangeViews(const WorkspaceChangeViewsInput& in);

// The prompt and Unix-millisecond time of the newest journal turn among turns; a
// later checkpoint wins a tie, and one dated before 1970 never wins.
std::pair<std::string, int64_t> LatestWorkspaceChangeTurn(const std::vector<int64_t>& turns,
                                                          const checkpoint::JournalView& journal);

// The earliest before-state's text in its own encoding; none without content.
std::optional<std::string> WorkspaceBeforeBytes(const provenance::FileState& state);

struct WorkspaceEncodedSize {
  int64_t size = 0;
  bool known = false;
  bool within = false;
};
WorkspaceEncodedSize WorkspaceBeforeEncodedSizeWithin(int64_t limit, const provenance::FileState& state);
// The size text would have in kind, measured with an early stop once limit is passed.
WorkspaceEncodedSize WorkspaceEncodedTextSizeWithin(std::string_view text, int kind, int64_t limit);

// used + current + before <= aggregate, decided without overflow.
bool WorkspaceChangeBytesFitBudget(int64_t used, int64_t current, int64_t before, int64_t aggregate);

}  // namespace kestrune::desktop
