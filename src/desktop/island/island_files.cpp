/*
 * Keeps the island's state on disk: settings, the shown snapshot, the window position and actions
 * go to and from JSON through the field tables at the top. Paths come from one state root, and
 * EnsurePrivateIslandDirs must succeed on them before their privacy can be relied on. Reads go
 * through DecodeIslandFile, which accepts only a small regular file owned by this user, and
 * callers turn a failed read into defaults or "not found" instead of an error. Writes replace the
 * whole file by a rename, so a reader meets either the old text or the new. Nothing here takes a
 * lock on behalf of its callers.
 */
#include "desktop/island/island_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/core/build_settings.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"
#include "fileutil/temp_file.h"

namespace kestrune::desktop {

namespace {

// Both record registrations below use this table, so renaming a key changes the settings file and
// the page's view of the settings together.
constexpr auto kIslandSettingsFields =
    json::Fields(json::Field{"revision", &DynamicIslandSettingsView::revision},
                 json::Field{"enabled", &DynamicIslandSettingsView::enabled},
                 json::Field{"autoWake", &DynamicIslandSettingsView::auto_wake},
                 json::Field{"autoSnap", &DynamicIslandSettingsView::auto_snap},
                 json::Field{"skin", &DynamicIslandSettingsView::skin},
                 json::Field{"display", &DynamicIslandSettingsView::display});

using IslandSnap = DynamicIslandSnapshotView;
// Keys marked Omit are left out when their value is empty or zero, so a snapshot without a task
// has no "taskId" key at all; readers test for the key's presence. The unmarked keys are written
// even when empty or false.
constexpr auto kIslandSnapshotFields = json::Fields(
    json::Field{"protocolVersion", &IslandSnap::protocol_version},
    json::Field{"generation", &IslandSnap::generation}, json::Field{"enabled", &IslandSnap::enabled},
    json::Field{"autoSnap", &IslandSnap::auto_snap}, json::Field{"awake", &IslandSnap::awake},
    json::Field{"expanded", &IslandSnap::expanded}, json::Field{"state", &IslandSnap::state},
    json::Field{"title", &IslandSnap::title}, json::Field{"meta", &IslandSnap::meta},
    json::Field{"badge", &IslandSnap::badge}, json::Field{"skin", &IslandSnap::skin},
    json::Field{"taskId", &IslandSnap::task_id, json::Omit::kEmpty},
    json::Field{"tabId", &IslandSnap::tab_id, json::Omit::kEmpty},
    json::Field{"bindingId", &IslandSnap::binding_id, json::Omit::kEmpty},
    json::Field{"submissionId", &IslandSnap::submission_id, json::Omit::kEmpty},
    json::Field{"runGeneration", &IslandSnap::run_generation, json::Omit::kZero},
    json::Field{"projectName", &IslandSnap::project_name, json::Omit::kEmpty},
    json::Field{"taskTitle", &IslandSnap::task_title, json::Omit::kEmpty},
    json::Field{"lifecycle", &IslandSnap::lifecycle}, json::Field{"activity", &IslandSnap::activity},
    json::Field{"stage", &IslandSnap::stage}, json::Field{"reachedStage", &IslandSnap::reached_stage},
    json::Field{"canCancel", &IslandSnap::can_cancel}, json::Field{"canResume", &IslandSnap::can_resume},
    json::Field{"outcome", &IslandSnap::outcome},
    json::Field{"targetAvailable", &IslandSnap::target_available},
    json::Field{"hasRetainedResult", &IslandSnap::has_retained_result},
    json::Field{"resumeKind", &IslandSnap::resume_kind},
    json::Field{"pendingKind", &IslandSnap::pending_kind, json::Omit::kEmpty},
    json::Field{"pendingId", &IslandSnap::pending_id, json::Omit::kEmpty},
    json::Field{"progress", &IslandSnap::progress}, json::Field{"updatedAt", &IslandSnap::updated_at});

// The anchors are written even at zero, so zero coordinates can't tell a placed window from an
// unplaced one; "saved" carries that, and ReadDynamicIslandPosition rejects a record without it.
constexpr auto kIslandPositionFields =
    json::Fields(json::Field{"anchorX", &DynamicIslandPosition::anchor_x},
                 json::Field{"anchorY", &DynamicIslandPosition::anchor_y},
                 json::Field{"edge", &DynamicIslandPosition::edge, json::Omit::kEmpty},
                 json::Field{"saved", &DynamicIslandPosition::saved});

constexpr auto kIslandActionFields =
    json::Fields(json::Field{"name", &DynamicIslandAction::name},
                 json::Field{"taskId", &DynamicIslandAction::task_id, json::Omit::kEmpty},
                 json::Field{"bindingId", &DynamicIslandAction::binding_id, json::Omit::kEmpty},
                 json::Field{"submissionId", &DynamicIslandAction::submission_id, json::Omit::kEmpty},
                 json::Field{"generation", &DynamicIslandAction::generation, json::Omit::kZero},
                 json::Field{"runGeneration", &DynamicIslandAction::run_generation, json::Omit::kZero},
                 json::Field{"createdAt", &DynamicIslandAction::created_at});

// The island's files are a few hundred bytes; anything far larger is not one of them.
constexpr size_t kIslandFileLimit = 1 << 20;

// The file's text when it is a regular file of this user, reached without following a
// link; nothing otherwise, so that a file planted by someone else reads as missing.
std::optional<std::string> ReadOwnIslandFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer. O_NOFOLLOW
  // covers only the last component of the path; the directories above it are PrivateIslandDir's
  // concern.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<size_t>(st.st_size) <= kIslandFileLimit) {
    std::string data;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The size is checked again here because the file can grow after fstat. A read error or an
      // overlong file leaves text unset, so a partial text is never returned.
      if (n < 0 || data.size() + static_cast<size_t>(n) > kIslandFileLimit) break;
      if (n == 0) {
        // Only end of file fills text. An empty file therefore gives an empty string, not nullopt,
        // and is turned away later by the JSON parse.
        text = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// False covers a missing, refused, malformed or ill-typed file alike. Callers should not use *out
// after false, since the decode may have stopped partway through it.
template <class R>
bool DecodeIslandFile(const std::string& path, R* out) {
  std::optional<std::string> text = ReadOwnIslandFile(path);
  if (!text) return false;
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return false;
  return FromJson(j, out).ok();
}

// A directory the island keeps its files in: made when missing, then it must be this
// user's own directory and not a link; a looser mode is tightened.
bool PrivateIslandDir(const std::string& dir) {
  // Makes one level only, so the parent must exist. EEXIST is let through whatever the existing
  // entry is; the lstat below then rejects a link, a plain file or another user's directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Any group or other bit counts as looser: 0755 & 077 is 055, so the mode is reset to 0700,
  // while 0700 & 077 is 0 and nothing is done.
  if ((st.st_mode & 077) == 0) return true;
  return ::chmod(dir.c_str(), 0700) == 0;
}

// Steps 4 to 6 of a write: the temporary file, its mode, its text, the flush, the
// rename and the directory's flush (the rename must survive a power cut, or the old
// file comes back). The temporary is held locked while it lives, so the sweep at a
// start tells a killed writer's leftover from a live one; it never outlives a failure.
Error CommitIslandFile(const std::string& target, const std::string& text) {
  return fileutil::AtomicWriteFileStrict(target, text, 0600);
}

// An earlier build's temporary name, ".dynamic-island-XXXXXX.tmp": no writer makes
// it any more, so each one left is a killed writer's.
bool LegacyIslandTemp(std::string_view name) {
  // The exact length is 16 + 6 + 4 = 26, as in ".dynamic-island-a1B2c3.tmp". The six middle
  // characters may be anything.
  constexpr std::string_view kPrefix = ".dynamic-island-", kSuffix = ".tmp";
  return name.size() == kPrefix.size() + 6 + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace

KESTRUNE_JSON_RECORD(DynamicIslandSettingsView, kIslandSettingsFields, "DynamicIslandSettingsView")
KESTRUNE_WIRE_RECORD(DynamicIslandSettingsView, kIslandSettingsFields, "DynamicIslandSettings");
KESTRUNE_JSON_RECORD(DynamicIslandSnapshotView, kIslandSnapshotFields, "DynamicIslandSnapshotView")
KESTRUNE_JSON_RECORD(DynamicIslandPosition, kIslandPositionFields, "dynamicIslandPosition")
KESTRUNE_JSON_RECORD(DynamicIslandAction, kIslandActionFields, "dynamicIslandAction")

DynamicIslandPaths ResolveDynamicIslandPaths(std::string_view state_root, std::string_view /*webview_dir*/) {
  // With an empty state root every path stays empty, which EnsurePrivateIslandDirs, the sweep and
  // the writer each check for. A root of "/s" gives "/s/dynamic-island/state.json".
  DynamicIslandPaths p;
  if (state_root.empty()) return p;
  p.dir = filepath::Join(state_root, "dynamic-island");
  p.state_path = filepath::Join(p.dir, "state.json");
  p.settings_path = filepath::Join(p.dir, "settings.json");
  p.position_path = filepath::Join(p.dir, "position.json");
  p.actions_dir = filepath::Join(p.dir, "actions");
  p.lease_path = filepath::Join(p.dir, "surface.lease.lock");
  return p;
}

Error EnsurePrivateIslandDirs(const DynamicIslandPaths& paths) {
  if (paths.dir.empty()) return kErrIslandDirUnavailable;
  // The state root itself is the user's own; only what lies in it is checked here.
  TRY(fileutil::MkdirAllPath(filepath::Dir(paths.dir), 0700));
  // The order matters: actions_dir lies inside dir, and PrivateIslandDir can't make it until dir
  // exists.
  if (!PrivateIslandDir(paths.dir) || !PrivateIslandDir(paths.actions_dir)) return kErrIslandDirUnavailable;
  return {};
}

DynamicIslandSettingsView DefaultDynamicIslandSettings(bool build_on) {
  DynamicIslandSettingsView v;
  v.enabled = build_on;
  return v;
}

// Brings settings from outside into the accepted range. With build_on false, {revision 0, enabled
// true, skin "blue"} becomes {revision 1, enabled false, skin "icy", display "primary"}. A build
// with the island on keeps the user's own false, and an empty skin also becomes "icy".
DynamicIslandSettingsView NormalizeDynamicIslandSettings(DynamicIslandSettingsView v, bool build_on) {
  if (v.revision == 0) v.revision = 1;
  if (!build_on) v.enabled = false;
  if (v.skin != "vorl") v.skin = "icy";
  v.display = "primary";
  return v;
}

// The task fields are left unset, so the written file has no task keys. Skin and switches are
// copied from the settings, and updated_at is in milliseconds from the given clock.
DynamicIslandSnapshotView DefaultDynamicIslandSnapshot(const DynamicIslandSettingsView& settings,
                                                       const Clock& clock) {
  DynamicIslandSnapshotView s;
  s.enabled = settings.enabled;
  s.auto_snap = settings.auto_snap;
  s.state = "quiet";
  s.skin = settings.skin;
  s.lifecycle = s.activity = s.stage = s.reached_stage = "idle";
  s.outcome = "none";
  s.resume_kind = "none";
  s.updated_at = clock.Now().UnixMilli();
  return s;
}

DynamicIslandSettingsView ReadDynamicIslandSettings(const std::string& path, bool build_on) {
  DynamicIslandSettingsView v = DefaultDynamicIslandSettings(build_on);
  // Fresh defaults are built here instead of returning v, which a failed decode may have partly
  // changed.
  if (!DecodeIslandFile(path, &v)) return DefaultDynamicIslandSettings(build_on);
  return NormalizeDynamicIslandSettings(v, build_on);
}

DynamicIslandSnapshotView ReadDynamicIslandSnapshot(const std::string& path,
                                                    const DynamicIslandSettingsView& settings,
                                                    const Clock& clock) {
  DynamicIslandSnapshotView s;
  // Zeroed before decoding so that a file lacking "protocolVersion" can't pass the check below on
  // the field's initial value.
  s.protocol_version = 0;
  if (!DecodeIslandFile(path, &s) || s.protocol_version != 1)
    return DefaultDynamicIslandSnapshot(settings, clock);
  // The settings file, not the state file, is the authority on these.
  s.enabled = settings.enabled;
  s.auto_snap = settings.auto_snap;
  s.skin = settings.skin;
  if (s.state.empty()) s.state = "quiet";
  return s;
}

FoundIslandPosition ReadDynamicIslandPosition(const std::string& path) {
  DynamicIslandPosition p;
  // A readable file whose "saved" is false counts as no position, the same as a missing one.
  if (!DecodeIslandFile(path, &p) || !p.saved) return {};
  return {p, true};
}

void SweepDynamicIslandLeftovers(const DynamicIslandPaths& paths) {
  for (const std::string& dir : {paths.dir, paths.actions_dir}) {
    if (dir.empty()) continue;
    // This handles the present temporary names; the loop below handles only the earlier form,
    // which needs no check for a live writer.
    fileutil::detail::SweepStaleTempsByName(dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    // Names are gathered first and removed after the listing ends, because changing a directory
    // while readdir walks it may or may not affect what is returned.
    std::vector<std::string> legacy;
    while (struct dirent* e = ::readdir(d))
      if (LegacyIslandTemp(e->d_name)) legacy.emplace_back(e->d_name);
    // Names resolve against the opened directory, not its path. Failures are ignored: a leftover
    // that can't be removed doesn't stop the rest.
    for (const std::string& name : legacy) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    ::closedir(d);
  }
}

Error WriteDynamicIslandJSON(std::string_view path, const Json& value) {
  // Only the emptiness test trims; the path is then used as given, surrounding spaces included.
  if (strings::TrimSpace(path).empty()) return kErrIslandPathUnavailable;
  const std::string target(path);
  TRY(fileutil::MkdirAllPath(filepath::Dir(target), 0700));
  // The text is complete before the target is touched, so a value that can't be marshalled leaves
  // the old file as it was.
  std::string text = TRY(MarshalIndent(value, "", "  "));
  text += '\n';
  return CommitIslandFile(target, text);
}

bool DynamicIslandProcessAlive(int pid) {
  // Zero and negative values mean process groups to kill, so they would answer for something other
  // than one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the process exists. An exited child not yet
  // reaped still counts as alive, and a reused pid answers for its new owner.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;  // it exists but is another user's
}

}  // namespace kestrune::desktop
