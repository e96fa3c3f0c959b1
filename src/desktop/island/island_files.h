// The floating status window's exchange files: the main process and the window
// process share nothing but a private directory of small JSON files under the state
// root. Here are the records in them, their defaults, the build switch, the readers
// (which never fail: a missing, broken, foreign or linked file reads as the defaults)
// and the one writer (whole files: a private temporary file renamed over the target).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "desktop/core/build_settings.h"

namespace kestrune::desktop {

// The build switch, DynamicIslandEnabledInBuild, is one of the build settings
// (build_settings.h).

struct DynamicIslandPaths {
  std::string dir;            // <state root>/dynamic-island
  std::string state_path;     // state.json
  std::string settings_path;  // settings.json
  std::string position_path;  // position.json
  std::string actions_dir;    // actions
  std::string lease_path;     // surface.lease.lock
};
// webview_dir is not used; every field is empty for an empty state root.
DynamicIslandPaths ResolveDynamicIslandPaths(std::string_view state_root, std::string_view webview_dir);

// Makes dir and actions_dir (0700) and checks what it finds: each must be a directory,
// not a link, owned by this user; a looser mode is tightened to 0700. Anything else
// fails with kErrIslandDirUnavailable.
Error EnsurePrivateIslandDirs(const DynamicIslandPaths& paths);

inline const Error kErrIslandDirUnavailable = Error::New("dynamic island state directory is unavailable");
inline const Error kErrIslandPathUnavailable = Error::New("dynamic island state path is unavailable");

struct DynamicIslandSettingsView {
  uint64_t revision = 1;  // a change is taken only against the current one
  bool enabled = false;
  bool auto_wake = true;
  bool auto_snap = true;
  std::string skin = "icy";  // "vorl" or "icy"
  std::string display = "primary";
};
void to_json(Json& j, const DynamicIslandSettingsView& v);
Error FromJson(const Json& j, DynamicIslandSettingsView* out);

struct DynamicIslandSnapshotView {
  uint64_t protocol_version = 1;
  uint64_t generation = 0;
  bool enabled = false;
  bool auto_snap = false;
  bool awake = false;
  bool expanded = false;
  std::string state;
  std::string title;
  std::string meta;
  std::string badge;
  std::string skin;
  std::string task_id;
  std::string tab_id;
  std::string binding_id;
  std::string submission_id;
  uint64_t run_generation = 0;
  std::string project_name;
  std::string task_title;
  std::string lifecycle;
  std::string activity;
  std::string stage;
  std::string reached_stage;
  bool can_cancel = false;
  bool can_resume = false;
  std::string outcome;
  bool target_available = false;
  bool has_retained_result = false;
  std::string resume_kind;
  std::string pending_kind;
  std::string pending_id;
  int64_t progress = 0;
  int64_t updated_at = 0;  // Unix milliseconds
};
void to_json(Json& j, const DynamicIslandSnapshotView& v);
Error FromJson(const Json& j, DynamicIslandSnapshotView* out);

struct DynamicIslandPosition {
  int64_t anchor_x = 0;
  int64_t anchor_y = 0;
  std::string edge;  // "", "left" or "right"
  bool saved = false;
};
void to_json(Json& j, const DynamicIslandPosition& v);
Error FromJson(const Json& j, DynamicIslandPosition* out);

struct DynamicIslandAction {
  std::string name;
  std::string task_id;
  std::string binding_id;
  std::string submission_id;
  uint64_t generation = 0;
  uint64_t run_generation = 0;
  int64_t created_at = 0;  // Unix milliseconds
};
void to_json(Json& j, const DynamicIslandAction& v);
Error FromJson(const Json& j, DynamicIslandAction* out);

// Enabled is the build switch; build_on stands for it in tests.
DynamicIslandSettingsView DefaultDynamicIslandSettings(bool build_on = DynamicIslandEnabledInBuild());
DynamicIslandSettingsView NormalizeDynamicIslandSettings(DynamicIslandSettingsView v,
                                                         bool build_on = DynamicIslandEnabledInBuild());
// The task-less, asleep snapshot for the settings, stamped with now.
DynamicIslandSnapshotView DefaultDynamicIslandSnapshot(const DynamicIslandSettingsView& settings,
                                                       const Clock& clock = SystemClock());

DynamicIslandSettingsView ReadDynamicIslandSettings(const std::string& path,
                                                    bool build_on = DynamicIslandEnabledInBuild());
DynamicIslandSnapshotView ReadDynamicIslandSnapshot(const std::string& path,
                                                    const DynamicIslandSettingsView& settings,
                                                    const Clock& clock = SystemClock());
struct FoundIslandPosition {
  DynamicIslandPosition position;
  bool found = false;
};
FoundIslandPosition ReadDynamicIslandPosition(const std::string& path);

// Writes value whole (two-space indented JSON and a line feed, mode 0600) over path,
// making its directory (0700) first: a reader sees the old file or the new one.
Error WriteDynamicIslandJSON(std::string_view path, const Json& value);
// Removes what killed writers left in the island's folder and its actions folder
// (temporaries nobody holds locked); a live writer's stay. For the main process's
// start, before its window process runs.
void SweepDynamicIslandLeftovers(const DynamicIslandPaths& paths);

// Whether a process with this id exists, whoever it belongs to; false for 0 and below.
bool DynamicIslandProcessAlive(int pid);

}  // namespace kestrune::desktop
