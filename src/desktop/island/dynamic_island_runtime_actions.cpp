// The actions the island window files: a watcher on the runtime's timer queue picks
// the action files up, and each action is checked before it acts. The files come
// from another process through a directory, so each is treated as untrusted: opened
// without following a link or blocking, taken only when it is a regular file of this
// user and small, removed whatever it was, decoded strictly, and then it must be
// fresh and still refer to the task and snapshot the window showed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "desktop/island/island_runtime_impl.h"

namespace kestrune::desktop {

namespace {

// The names in the directory, in order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> IslandActionNames(int dir_fd) {
  int fd = ::dup(dir_fd);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The text of one action file when it is a regular file of this user of at most the
// limit; the entry is removed in every case but a directory (which is left alone).
struct IslandActionEntry {
  bool directory = false;
  std::optional<std::string> text;
};

IslandActionEntry TakeIslandActionFile(int dir_fd, const std::string& name) {
  IslandActionEntry out;
  struct stat lst {};
  if (::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return out;  // gone meanwhile
  if (S_ISDIR(lst.st_mode)) {
    out.directory = true;
    return out;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      std::string data;
      char buf[1024];
      bool ok = true;
      // One byte past the limit tells an oversized file from one that fits.
      while (data.size() <= kIslandActionFileLimit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, kIslandActionFileLimit + 1 - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      if (ok && data.size() <= kIslandActionFileLimit) out.text = std::move(data);
    }
    ::close(fd);
  }
  // A link is removed as the entry it is; its target is never touched.
  (void)::unlinkat(dir_fd, name.c_str(), 0);
  return out;
}

// A click on the island that does nothing leaves a line saying why, since the window
// it came from shows nothing of it.
void LogIgnoredIslandAction(const DynamicIslandAction& a, std::string_view why) {
  log::Info("dynamic island action ignored", {{"action", a.name}, {"task", a.task_id}, {"why", why}});
}

std::optional<DynamicIslandAction> DecodeIslandAction(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DynamicIslandAction a;
  if (!FromJson(j, &a).ok()) return std::nullopt;
  return a;
}

}  // namespace

void DynamicIslandRuntime::Impl::ScheduleWatchLocked() {
  if (!build_on || !StartedLocked()) return;
  std::weak_ptr<Impl> self = weak_from_this();
  watch_timer = opts.timers->After(kIslandActionPoll, [self, start = run_seq] {
    if (auto impl = self.lock()) impl->WatchStep(start);
  });
}

void DynamicIslandRuntime::Impl::WatchStep(uint64_t start) {
  std::string dir;
  {
    std::lock_guard lock(mu);
    if (start != run_seq || !StartedLocked()) return;
    watch_timer = 0;
    dir = paths.actions_dir;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd >= 0) {
    if (auto names = IslandActionNames(dir_fd)) {
      for (const std::string& name : *names) {
        // Others, such as the temporary file of a write under way, stay.
        if (!name.ends_with(".json")) continue;
        IslandActionEntry entry = TakeIslandActionFile(dir_fd, name);
        if (!entry.text) continue;
        if (auto action = DecodeIslandAction(*entry.text)) HandleAction(*action);
      }
    }
    ::close(dir_fd);
  }
  std::lock_guard lock(mu);
  if (start == run_seq) ScheduleWatchLocked();
}

void DynamicIslandRuntime::Impl::ChangeAndCommit(const std::function<void()>& change) {
  std::lock_guard lock(mu);
  if (!StartedLocked()) return;
  change();
  CommitLocked(false);
}

void DynamicIslandRuntime::Impl::HandleAction(const DynamicIslandAction& a) {
  const int64_t now = clock().Now().UnixMilli();
  const int64_t oldest = now - std::chrono::milliseconds(kIslandActionMaxAge).count();
  const int64_t newest = now + std::chrono::milliseconds(kIslandActionMaxAhead).count();
  if (a.created_at <= 0 || a.created_at < oldest || a.created_at > newest)
    return LogIgnoredIslandAction(
        a, "filed at " + std::to_string(a.created_at) + ", now " + std::to_string(now));
  const std::string& n = a.name;
  if (n == "open" || n == "primary") return HandleFocus(a);
  if (n == "cancel") return HandleCancel(a);
  if (n == "wake" || n == "silence") {
    const bool wake = n == "wake";
    const std::string active = ResolveTabContext("").active_tab_id;
    return ChangeAndCommit([&] {
      snapshot.awake = snapshot.expanded = wake;
      ProjectSelectedTaskLocked(active);
    });
  }
  if (n == "expand") return ChangeAndCommit([&] { snapshot.awake = snapshot.expanded = true; });
  if (n == "collapse") return ChangeAndCommit([&] { snapshot.expanded = false; });
  if (n == "touch") {
    // Only an awake, idle island is touched: the commit restarts its idle silence.
    std::lock_guard lock(mu);
    if (StartedLocked() && selected_task_id.empty() && snapshot.awake && snapshot.lifecycle == "idle")
      CommitLocked(false);
    return;
  }
  if (n == "settings") {
    ShowMainWindow();
    (void)EmitToMainWindow("app:open-settings", Json{{"page", "dynamic-island"}});
    return;
  }
  if (n == "disable") return SaveSettingsChange([](DynamicIslandSettingsView& s) { s.enabled = false; });
  if (n == "enable-auto-snap")
    return SaveSettingsChange([](DynamicIslandSettingsView& s) { s.auto_snap = true; });
  if (n == "disable-auto-snap")
    return SaveSettingsChange([](DynamicIslandSettingsView& s) { s.auto_snap = false; });
  // "reset-position" is the window's own; any other name means nothing here.
}

void DynamicIslandRuntime::Impl::SaveSettingsChange(
    const std::function<void(DynamicIslandSettingsView&)>& change) {
  DynamicIslandSettingsView s;
  {
    std::lock_guard lock(mu);
    if (EnsurePathsLocked()) return;
    ReadSettingsLocked();
    s = settings;
  }
  change(s);
  (void)SaveSettings(s);  // a revision changed meanwhile: the user acts again
}

void DynamicIslandRuntime::Impl::HandleCancel(const DynamicIslandAction& a) {
  DynamicIslandTaskIdentity id;
  {
    std::lock_guard lock(mu);
    const DynamicIslandTask* t = FindTaskLocked(a.task_id);
    if (!StartedLocked() || t == nullptr || t->task_id != selected_task_id) return;
    if (a.generation == 0 || a.generation > snapshot.generation) return;
    if (a.binding_id.empty() || a.binding_id != t->binding_id || a.submission_id != t->submission_id ||
        a.run_generation != t->run_generation || !t->can_cancel)
      return;
    id = DynamicIslandTaskIdentityFromTask(*t);
  }
  const DynamicIslandTabContext c = ResolveTabContext(id.tab_id);
  if (c.binding_id != id.binding_id || c.status.RunGeneration != id.run_generation ||
      c.status.SubmissionID != id.submission_id || !c.status.Cancellable || c.status.CancelRequested)
    return;
  control::RunCanceller* canceller = c.ctrl ? c.ctrl->Canceller() : nullptr;
  if (canceller == nullptr || !canceller->CancelRun(id.run_generation)) return;
  std::lock_guard lock(mu);
  if (!StartedLocked()) return;
  DynamicIslandTask* t = FindTaskLocked(a.task_id);
  if (t == nullptr || t->binding_id != a.binding_id || t->submission_id != a.submission_id ||
      t->run_generation != a.run_generation)
    return;
  t->lifecycle = "stopping";
  t->activity = "stopping";
  t->can_cancel = false;
  t->updated_at = clock().Now().UnixMilli();
  ProjectSelectedTaskLocked(t->tab_id);
  CommitLocked(false);
  ScheduleTaskReconcileLocked(id);
}

void DynamicIslandRuntime::Impl::HandleFocus(const DynamicIslandAction& a) {
  DynamicIslandTaskIdentity id;
  std::string pending_kind, pending_id, resume_kind = "none";
  {
    std::lock_guard lock(mu);
    if (!StartedLocked()) return;
    if (!a.task_id.empty()) {
      const DynamicIslandTask* t = FindTaskLocked(a.task_id);
      if (t == nullptr || t->task_id != selected_task_id)
        return LogIgnoredIslandAction(a, "not the task shown");
      // Every commit raises the generation: the window must act on what it just read.
      if (a.generation == 0 || a.generation != snapshot.generation)
        return LogIgnoredIslandAction(a, "shown at generation " + std::to_string(a.generation) + ", now " +
                                             std::to_string(snapshot.generation));
      if (a.binding_id != t->binding_id || a.submission_id != t->submission_id ||
          a.run_generation != t->run_generation)
        return LogIgnoredIslandAction(a, "another run of the task");
      id = DynamicIslandTaskIdentityFromTask(*t);
      pending_kind = t->pending_kind;
      pending_id = t->pending_id;
      resume_kind = t->resume_kind;
    }
  }
  if (id.tab_id.empty()) {
    ChangeAndCommit([&] { snapshot.expanded = false; });
    ShowMainWindow();
    return;
  }
  const DynamicIslandTabContext c = ResolveTabContext(id.tab_id);
  const bool same_run = c.binding_id == id.binding_id && c.status.RunGeneration == id.run_generation &&
                        c.status.SubmissionID == id.submission_id;
  const bool still_there = pending_kind.empty() || (!pending_id.empty() && c.status.PendingPrompt);
  if (!same_run || !still_there) {
    LogIgnoredIslandAction(a, same_run ? "its prompt was answered" : "no longer the tab's run");
    return InvalidateStalePrimary(c.active_tab_id, id);
  }
  bool held = false;
  {
    std::lock_guard lock(mu);
    const DynamicIslandTask* t = FindTaskLocked(a.task_id);
    held = StartedLocked() && t != nullptr && t->task_id == selected_task_id &&
           a.generation == snapshot.generation && DynamicIslandTaskMatchesIdentity(t, id) &&
           t->submission_id == id.submission_id && t->pending_kind == pending_kind &&
           t->pending_id == pending_id;
    if (held) {
      snapshot.expanded = false;
      CommitLocked(false);
    }
  }
  if (!held) return LogIgnoredIslandAction(a, "the island changed meanwhile");
  FocusTask(id.tab_id, pending_kind, pending_id, resume_kind);
}

void DynamicIslandRuntime::Impl::FocusTask(const std::string& tab_id, const std::string& pending_kind,
                                           const std::string& pending_id, const std::string& resume_kind) {
  ShowMainWindow();
  if (!tab_id.empty())
    (void)EmitToMainWindow("dynamic-island:focus-task", Json{{"tabId", tab_id},
                                                             {"pendingKind", pending_kind},
                                                             {"pendingId", pending_id},
                                                             {"resumeKind", resume_kind}});
  const DynamicIslandTabContext c = ResolveTabContext(tab_id);
  // Sent again through the tab's sink, so the page opens the prompt it now shows.
  if (c.ctrl && c.status.PendingPrompt) c.ctrl->ApprovalsGroup().ReplayPendingPrompts();
}

}  // namespace kestrune::desktop
