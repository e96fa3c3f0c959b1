/*
 * Runs the island's window in a process of its own, which talks to the main process through files.
 * In one direction a poll reads the settings and the snapshot, keeps a copy and draws it; in the
 * other, input becomes jobs on a single worker, ending in an action file or in a move of the
 * window. Startup comes before Open, which starts the polls and the worker; Shutdown signals them
 * and Stopped joins them. Separate locks guard the job queue, the snapshot, the position and size,
 * and the language, while one more keeps drawings in order.
 */
#include "desktop/island/island_surface.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "base/random.h"
#include "base/timeutil.h"
#include "config/roots.h"
#include "desktop/core/stored_titles.h"
#include "desktop/island/island_language.h"
#include "desktop/settings_appearance_lease_unix.h"
#include "event/event.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "platform/shell/island_native.h"

namespace kestrune::desktop {

namespace {

// Action refuses a name that is not listed, so a new menu entry or button that is to reach the
// main process needs its name here.
constexpr std::string_view kIslandActionNames[] = {
    "open",     "wake",     "touch",          "cancel",           "expand",           "disable",  "primary",
    "silence",  "collapse", "settings",       "reset-position",   "enable-auto-snap", "disable-auto-snap"};

bool KnownIslandAction(std::string_view name) {
  for (std::string_view known : kIslandActionNames)
    if (name == known) return true;
  return false;
}

// Fitting and snapping work on the visible part of each screen, not on the whole of it.
std::vector<IslandScreenArea> AreasOf(const std::vector<shell::IslandScreen>& screens) {
  std::vector<IslandScreenArea> out;
  for (const shell::IslandScreen& s : screens)
    out.push_back({{s.visible.x, s.visible.y, s.visible.width, s.visible.height}, s.primary});
  return out;
}

IslandRect RectOf(const shell::Frame& f) {
  return {f.x, f.y, f.width, f.height};
}

shell::Frame FrameOf(const IslandRect& r) {
  return {r.x, r.y, r.width, r.height};
}

// Compares all four fields exactly; RememberPosition relies on it to skip writing a place that is
// already stored.
bool SamePosition(const DynamicIslandPosition& a, const DynamicIslandPosition& b) {
  return a.anchor_x == b.anchor_x && a.anchor_y == b.anchor_y && a.edge == b.edge && a.saved == b.saved;
}

}  // namespace

// The auto-snap entry carries a check mark for the present state but names the action that
// reverses it: while on, it sends "disable-auto-snap".
std::vector<shell::IslandMenuEntry> DynamicIslandMenuEntries(const DynamicIslandContextMenuView& v) {
  auto item = [](const std::string& title, std::string action, std::optional<bool> checked = std::nullopt) {
    return shell::IslandMenuEntry{title, std::move(action), false, checked};
  };
  const shell::IslandMenuEntry separator{"", "", true, std::nullopt};
  return {
      item(v.primary, "primary"),
      v.awake ? item(v.silence, "silence") : item(v.wake, "wake"),
      item(v.auto_snap, v.auto_snap_on ? "disable-auto-snap" : "enable-auto-snap", v.auto_snap_on),
      item(v.reset, "reset-position"),
      separator,
      item(v.settings, "settings"),
      separator,
      item(v.disable, "disable"),
  };
}

namespace {

using namespace i18n::text;

// A task title's words shown in the pill at most.
constexpr size_t kIslandTitleChars = 24;

// The text cut to most characters (not bytes), its last one an ellipsis when cut.
std::string Shorten(std::string_view text, size_t most) {
  // Holds the offset of each byte that starts a character; UTF-8 continuation bytes have 10 as
  // their top bits and are passed over. For 30 characters and a most of 24, starts[23] is where
  // the 24th begins, so 23 are kept and the ellipsis makes 24. most must be at least 1.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= most) return std::string(text);
  return std::string(text.substr(0, starts[most - 1])) + "…";
}

// An activity or stage without words of its own shows as the main process named it.
std::string ActivityWords(const std::string& activity) {
  // The table holds pointers to the texts and Say is called at each use, so a language taken later
  // shows at the next drawing.
  static const std::pair<std::string_view, const i18n::Text*> kWords[] = {
      {"calibrating", &kIslandActivityStarting},   {"reasoning", &kIslandActivityThinking},
      {"finalizing", &kIslandActivityWriting},     {"search", &kIslandActivitySearching},
      {"command", &kIslandActivityCommand},        {"files", &kIslandActivityFiles},
      {"collaboration", &kIslandActivityHelpers},  {"execution", &kIslandActivityWorking},
      {"adjusting", &kIslandActivityFixing},       {"results", &kIslandActivityResults},
      {"approval", &kIslandNeedsApproval},         {"choice", &kIslandHasQuestion},
      {"recovering", &kIslandActivityRetrying},    {"stopping", &kIslandActivityStopping},
      {"cancelled", &kIslandActivityStopped},      {"summary_failed", &kIslandActivitySummaryFailed},
      {"failed", &kIslandActivityFailed},          {"completed", &kIslandActivityDone},
      {"idle", &kIslandActivityIdle},
  };
  for (const auto& [code, text] : kWords)
    if (activity == code) return std::string(i18n::Say(*text));
  return activity;
}

std::string StageWords(const std::string& stage) {
  static const std::pair<std::string_view, const i18n::Text*> kWords[] = {
      {"context", &kIslandStageContext},     {"reasoning", &kIslandStageReasoning},
      {"execution", &kIslandStageExecution}, {"finalizing", &kIslandStageFinishing},
      {"attention", &kIslandStageAttention}, {"settled", &kIslandStageSettled},
  };
  for (const auto& [code, text] : kWords)
    if (stage == code) return std::string(i18n::Say(*text));
  return stage;
}

}  // namespace

// What a click means depends on what is shown, tested in this order: asleep, with a task, then
// folded. An expanded island without a task has nothing to do and gives no action.
std::optional<std::string> DynamicIslandClickAction(const DynamicIslandSnapshotView& s) {
  // Waking also expands it.
  if (!s.awake) return "wake";
  if (!s.task_id.empty()) return "open";
  if (!s.expanded) return "expand";
  return std::nullopt;
}

// The fields are filled by position, so the order here must follow the struct's own.
DynamicIslandContextMenuView DynamicIslandMenuView(const DynamicIslandSnapshotView& s) {
  auto say = [](const i18n::Text& t) { return std::string(i18n::Say(t)); };
  return {say(kIslandMenuOpen),     say(kIslandMenuWake),  say(kIslandMenuSleep), say(kIslandMenuAutoSnap),
          say(kIslandMenuReset),    say(kIslandMenuSettings), say(kIslandMenuOff), s.awake, s.auto_snap};
}

// Builds the whole drawing from a snapshot and the last failure, touching nothing else. It grows
// in steps: asleep ends with a tooltip, compact adds the label, expanded adds the card with its
// lines and buttons.
shell::IslandDrawing DynamicIslandDrawing(const DynamicIslandSnapshotView& s, const std::string& failure) {
  auto say = [](const i18n::Text& t) { return std::string(i18n::Say(t)); };
  shell::IslandDrawing d;
  // awake is asked first, so a sleeping island is drawn asleep even if its snapshot still says
  // expanded.
  d.form = !s.awake ? "asleep" : s.expanded ? "expanded" : "compact";
  d.state = s.state;
  // Any skin name but "vorl" is drawn as "icy", an empty or unknown one included.
  d.skin = s.skin == "vorl" ? "vorl" : "icy";
  d.badge = s.badge;
  d.failure = failure;
  const bool task = !s.task_id.empty();
  if (d.form == "asleep") {
    d.tooltip = say(kIslandAsleep);
    return d;
  }
  d.task = task;
  if (task) {
    std::string label;
    // Each name is cut by itself, so a long project cannot push the title out: 24 characters,
    // three for the separator and 24 more make 51 at most.
    for (const std::string* part : {&s.project_name, &s.task_title}) {
      if (part->empty()) continue;
      if (!label.empty()) label += " · ";
      label += Shorten(ShownTopicTitle(*part), kIslandTitleChars);
    }
    // A task without any name still needs a label, so it shows its activity.
    d.label = label.empty() ? ActivityWords(s.activity) : label;
    if (!s.expanded) d.more = shell::IslandButton{"⌄", "expand", "more", say(kIslandDetails)};
  } else {
    d.label = say(kIslandReady);
  }
  if (!s.expanded) return d;
  d.card = true;
  if (!task) {
    d.lines.push_back({"activity", say(kIslandActivityIdle)});
    return d;
  }
  if (!s.project_name.empty()) d.lines.push_back({"project", s.project_name});
  // The card has room for the title uncut, unlike the pill's label.
  if (!s.task_title.empty()) d.lines.push_back({"title", ShownTopicTitle(s.task_title)});
  d.lines.push_back({"activity", ActivityWords(s.activity)});
  d.lines.push_back({"stage", i18n::SayF(kIslandStageFmt, StageWords(s.stage))});
  if (s.pending_kind == "approval") d.lines.push_back({"waiting", say(kIslandNeedsApproval)});
  if (s.pending_kind == "ask") d.lines.push_back({"waiting", say(kIslandHasQuestion)});
  if (s.resume_kind == "retry_task") d.lines.push_back({"resume-hint", say(kIslandOpenToRetry)});
  if (s.resume_kind == "continue_summary") d.lines.push_back({"resume-hint", say(kIslandOpenToContinueSummary)});
  d.buttons.push_back({say(kIslandOpen), "open", "open", ""});
  if (s.can_cancel) d.buttons.push_back({say(kIslandStop), "cancel", "stop", ""});
  // Resume sends the same "open" action as the first button: the island itself resumes nothing.
  if (s.can_resume) d.buttons.push_back({say(kIslandResume), "open", "resume", ""});
  return d;
}

DynamicIslandWindow::DynamicIslandWindow(DynamicIslandPaths paths, int64_t parent_pid,
                                         std::chrono::milliseconds poll_every)
    : paths_(std::move(paths)), parent_pid_(parent_pid), poll_every_(poll_every) {}

// Work does not look at its context, so it ends through stopping_ and the wake-up alone; without
// them, dropping the group would wait for it forever. The flag is set under the lock so that a
// worker about to wait cannot miss it.
DynamicIslandWindow::~DynamicIslandWindow() {
  {
    std::lock_guard lock(work_mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  tasks_.reset();
}

// Null without a window or without native support in it. Callers then use the plain window calls
// or do nothing.
shell::IslandNative* DynamicIslandWindow::native() const {
  shell::Window* w = window();
  return w != nullptr ? w->Island() : nullptr;
}

// The task group exists before the window is published and before the watch is started on it. A
// preview has a parent id of 0 and gets no watch.
void DynamicIslandWindow::Startup(shell::Window& window) {
  tasks_ = std::make_unique<TaskGroup>();
  window_.store(&window, std::memory_order_release);
  if (parent_pid_ > 0) tasks_->Go([this](const Context& ctx) { WatchParent(ctx); });
}

void DynamicIslandWindow::Open() {
  shell::Window* w = window();
  if (w == nullptr || !tasks_) return;
  if (shell::IslandNative* n = native()) n->Configure();
  // Drawn before it shows: the first snapshot's shape is what appears.
  Poll();
  // The first Resize finds no earlier size and therefore also puts the window at its saved or
  // default place, before it is shown.
  Resize(kIslandInitialSize.width, kIslandInitialSize.height);
  w->Show();
  tasks_->Go([this](const Context& ctx) {
    // Each poll waits for the one before, so a slow read never piles reads up.
    while (!ctx.WaitFor(poll_every_)) Poll();
  });
  // One worker runs the jobs one by one in the order posted, so a move, a snap and a store of the
  // position do not overlap.
  tasks_->Go([this](const Context&) { Work(); });
}

void DynamicIslandWindow::Shutdown() {
  // Only ends the watch, the polls and the worker: one of them may be the one whose
  // quit is running this shutdown, so they are joined once the shell has returned.
  {
    std::lock_guard lock(work_mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (tasks_) tasks_->Cancel();
}

// Joins first, since a poll or job still finishing may use the window until then.
void DynamicIslandWindow::Stopped() {
  tasks_.reset();
  window_.store(nullptr, std::memory_order_release);
}

// Lets a shell callback return without waiting for files. Once stopping, jobs are dropped, as no
// worker would run them.
void DynamicIslandWindow::Post(std::function<void()> job) {
  {
    std::lock_guard lock(work_mu_);
    if (stopping_) return;
    work_.push_back(std::move(job));
  }
  work_cv_.notify_one();
}

void DynamicIslandWindow::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(work_mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      // Stopping wins over a filled queue: jobs still waiting are not run.
      if (stopping_) return;
      job = std::move(work_.front());
      work_.pop_front();
    }
    // Runs without the lock, so a job that causes another Post does not block on itself.
    job();
  }
}

// Takes the sum and clears the flag in one locked step, so a drag after it queues the next job.
// Drags of (3,0) and (2,1) that come before the worker gets here make one move by (5,1).
void DynamicIslandWindow::FlushMove() {
  int dx = 0, dy = 0;
  {
    std::lock_guard lock(work_mu_);
    dx = std::exchange(move_dx_, 0);
    dy = std::exchange(move_dy_, 0);
    move_queued_ = false;
  }
  MoveBy(dx, dy);
}

// Before the first poll has finished this is a default snapshot, not an error.
DynamicIslandSnapshotView DynamicIslandWindow::LastSnapshot() const {
  std::lock_guard lock(snap_mu_);
  return snap_ ? *snap_ : DynamicIslandSnapshotView{};
}

void DynamicIslandWindow::Poll() {
  if ((polls_.fetch_add(1, std::memory_order_relaxed) + 1) % kIslandLanguageEveryPolls == 0) (void)FollowedLanguage();
  // Read before the lock is taken, so a slow file does not hold up the input handlers that ask for
  // the last snapshot.
  DynamicIslandSnapshotView s = Snapshot();
  {
    std::lock_guard lock(snap_mu_);
    snap_ = std::move(s);
  }
  Redraw();
}

void DynamicIslandWindow::Redraw() {
  // Held until Draw returns: polls and the worker both redraw, and without it an older drawing
  // could land on top of a newer one. It is taken before snap_mu_, which is free again when Draw
  // runs.
  std::lock_guard draw(draw_mu_);
  shell::IslandDrawing drawing;
  {
    std::lock_guard lock(snap_mu_);
    if (!snap_) return;
    drawing = DynamicIslandDrawing(*snap_, failure_);
  }
  if (shell::IslandNative* n = native()) n->Draw(drawing);
}

void DynamicIslandWindow::Act(const std::string& name) {
  DynamicIslandSnapshotView s = LastSnapshot();
  // The main process may have written a newer snapshot of the same run since the last
  // read (a change of its state it has not been shown yet): the action then names
  // that one's generation, since it is about the same task in the same run. Another
  // task or run keeps the one shown, which the main process refuses as out of date.
  const DynamicIslandSnapshotView now = Snapshot();
  // With generation 7 shown and 9 in the file for the same task and run, the action carries 9; if
  // any of the four keys differs, it carries 7.
  if (now.task_id == s.task_id && now.binding_id == s.binding_id && now.submission_id == s.submission_id &&
      now.run_generation == s.run_generation)
    s.generation = now.generation;
  Error err = Action(name, s.task_id, s.binding_id, s.submission_id, s.generation, s.run_generation);
  // A click the main process never heard of is said so, not lost without a word.
  std::string said = err ? i18n::SayF(i18n::text::kIslandNotReceivedFmt, err) : "";
  {
    std::lock_guard lock(snap_mu_);
    // The same message, or none as before, needs no new drawing. A later action that goes through
    // clears the message, since said is then empty.
    if (said == failure_) return;
    failure_ = std::move(said);
  }
  Redraw();
}

// Gathers the handlers the shell calls. They decide from the last snapshot and leave the work to
// Post; they hold this, so the island must outlive the shell's run.
shell::IslandInput DynamicIslandWindow::Input() {
  shell::IslandInput in;
  in.click = [this] {
    // Chosen when the click happens, so it fits what the user saw, even if the worker gets to it
    // after another poll.
    const std::optional<std::string> action = DynamicIslandClickAction(LastSnapshot());
    Post([this, action] {
      if (action) Act(*action);
      (void)RememberPosition();
    });
  };
  in.drag = [this](int dx, int dy) {
    bool queue = false;
    {
      std::lock_guard lock(work_mu_);
      move_dx_ += dx;
      move_dy_ += dy;
      queue = !std::exchange(move_queued_, true);
    }
    // The moves the pointer makes while one is on its way add up to the next.
    if (queue) Post([this] { FlushMove(); });
  };
  in.dropped = [this](int velocity_x) {
    Post([this, velocity_x] {
      // The rest of the drag is applied first, so that the snap or the stored place starts from
      // where the pointer let go. With nothing left, MoveBy returns at once.
      FlushMove();
      if (LastSnapshot().auto_snap)
        (void)SnapToEdge(velocity_x);
      else
        (void)RememberPosition();
    });
  };
  in.button = [this](const std::string& action) { Post([this, action] { Act(action); }); };
  in.entered = [this] {
    const DynamicIslandSnapshotView s = LastSnapshot();
    // Hovering matters for an awake island without a task; with one, no "touch" is sent.
    if (s.awake && s.task_id.empty()) Post([this] { Act("touch"); });
  };
  in.context_menu = [this] {
    Post([this] { (void)ShowContextMenu(DynamicIslandMenuView(LastSnapshot())); });
  };
  in.menu_action = [this](const std::string& action) {
    // The position belongs to this process, so its reset is done here; the other menu entries go
    // to the main process.
    if (action == "reset-position")
      Post([this] { (void)ResetPosition(); });
    else
      Post([this, action] { Act(action); });
  };
  in.outside_press = [this] {
    if (LastSnapshot().expanded) Post([this] { Act("collapse"); });
  };
  in.fits = [this](int width, int height) { Post([this, width, height] { Resize(width, height); }); };
  in.moved = [this] {
    // The shell moves the window on its own too (a window manager, the snap's glide):
    // a changed place on the screen is remembered, once for a run of moves.
    {
      std::lock_guard lock(work_mu_);
      if (std::exchange(remember_queued_, true)) return;
    }
    Post([this] {
      {
        std::lock_guard lock(work_mu_);
        // Cleared before the position is read: a move that comes during the read queues another
        // job instead of being lost.
        remember_queued_ = false;
      }
      (void)RememberPosition();
    });
  };
  return in;
}

// Looks once a second, until the context ends or the parent is gone, and then asks the shell to
// quit.
void DynamicIslandWindow::WatchParent(const Context& ctx) {
  while (!ctx.WaitFor(std::chrono::seconds(1))) {
    // An id beyond what the system hands out names no process.
    const bool alive = parent_pid_ <= INT_MAX && DynamicIslandProcessAlive(int(parent_pid_));
    if (watch_looked_) watch_looked_();
    if (alive) continue;
    // With the context done the shell is already shutting down, and a second quit is not asked
    // for.
    if (shell::Window* w = window(); w != nullptr && !ctx.Done()) w->Quit();
    return;
  }
}

// Reads both files anew at each call, so a caller sees the latest state and not that of the last
// poll.
DynamicIslandSnapshotView DynamicIslandWindow::Snapshot() const {
  return ReadDynamicIslandSnapshot(paths_.state_path, ReadDynamicIslandSettings(paths_.settings_path));
}

// Returns the desktop language and applies it when it changed. The file is parsed only if its
// time, size or inode differs from the last look; the inode tells a replaced file from the old one
// even with equal time and size. "none" stands for a file that cannot be looked up, so its later
// appearance counts as a change.
std::string DynamicIslandWindow::FollowedLanguage() {
  struct stat st {};
  const std::string path = config::UserConfigPath();
  const std::string seen = ::stat(path.c_str(), &st) == 0
                               ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                                     std::to_string(st.st_size) + ":" + std::to_string(st.st_ino)
                               : "none";
  {
    std::lock_guard lock(language_mu_);
    if (seen == language_read_ && language_) return *language_;
  }
  // Only the language: the rest of the settings (and the services their loading
  // links) are the main window's.
  const std::optional<std::string> read = IslandDesktopLanguage(path);
  std::string language;
  bool changed = false;
  {
    std::lock_guard lock(language_mu_);
    // A file that names no language the main window could take (one half edited by
    // hand) leaves the one taken last, as the main window keeps it.
    language = read ? *read : language_.value_or("");
    // Before the first reading language_ holds nothing, which differs from any string, so the
    // first call applies its language.
    changed = language != language_;
    language_read_ = seen;
    language_ = language;
  }
  if (changed) {
    i18n::DetectLanguage(language);
    if (shell::Window* w = window()) w->SetTitle(i18n::Say(i18n::text::kIslandWindowTitle));
  }
  return language;
}

// Leaves the action as a file for the main process, under a random name so that two actions do not
// overwrite each other. The name is checked before anything is created, and a failed step is
// returned for Act to show.
Error DynamicIslandWindow::Action(const std::string& name, const std::string& task_id,
                                  const std::string& binding_id, const std::string& submission_id,
                                  uint64_t generation, uint64_t run_generation) {
  if (!KnownIslandAction(name)) return Errorf("unsupported dynamic island action %q", name);
  TRY(EnsurePrivateIslandDirs(paths_));
  DynamicIslandAction action{name, task_id, binding_id, submission_id, generation, run_generation,
                             SystemClock().Now().UnixMilli()};
  return WriteDynamicIslandJSON(paths_.actions_dir + "/" + RandomHex(12) + ".json", Json(action));
}

// Moves the native frame, kept within the screens. Without native support, without a frame, or if
// the move is refused, it falls back to the plain window call. The new place is not stored here.
void DynamicIslandWindow::MoveBy(int dx, int dy) {
  shell::Window* w = window();
  if (w == nullptr || (dx == 0 && dy == 0)) return;
  {
    std::lock_guard lock(mu_);
    last_position_.edge.clear();  // a moved island no longer hangs on a side
  }
  if (shell::IslandNative* n = native()) {
    if (std::optional<shell::Frame> f = n->GetFrame()) {
      IslandRect moved = FitIslandFrame(MovedIslandFrame(RectOf(*f), dx, dy), AreasOf(n->Screens()));
      if (n->MoveFrame(FrameOf(moved), 0)) return;
    }
  }
  if (std::optional<shell::Position> p = w->GetPosition()) w->Move({p->x + dx, p->y + dy});
}

// Finds the point the island hangs from, trying a snapped anchor, the native frame and the plain
// window in turn. ok stays false if none can be read.
DynamicIslandWindow::Anchor DynamicIslandWindow::CurrentPositionAnchor() {
  shell::Window* w = window();
  if (w == nullptr) return {};
  DynamicIslandPosition last;
  {
    std::lock_guard lock(mu_);
    last = last_position_;
  }
  // A snapped island keeps the anchor it was snapped to while it glides there.
  if (last.saved && !last.edge.empty()) return {last, true};
  if (shell::IslandNative* n = native()) {
    if (std::optional<shell::Frame> f = n->GetFrame()) {
      IslandPoint a = IslandAnchor(RectOf(*f), DynamicIslandEdgeCode(last.edge));
      return {{a.x, a.y, last.edge, true}, true};
    }
  }
  std::optional<shell::Position> p = w->GetPosition();
  if (!p) return {};
  shell::Size s = w->GetSize();
  // The middle of the top side: a window at x 100 and 200 wide has its anchor at 200, and
  // RestorePositionAnchor takes half the width off again to get 100.
  return {{p->x + s.width / 2, p->y, "", true}, true};
}

bool DynamicIslandWindow::RestorePositionAnchor(const DynamicIslandPosition& position) {
  shell::Window* w = window();
  if (w == nullptr || !position.saved) return false;
  if (shell::IslandNative* n = native()) {
    std::optional<shell::Frame> f = n->GetFrame();
    if (!f) return false;
    // Uses the frame's present size, so after a Resize the new size is laid out around the old
    // anchor.
    IslandRect at = IslandFrameAtAnchor({position.anchor_x, position.anchor_y}, f->width, f->height,
                                        DynamicIslandEdgeCode(position.edge));
    // Fitted again, as the screens may have changed since the position was saved.
    return n->MoveFrame(FrameOf(FitIslandFrame(at, AreasOf(n->Screens()))), 0);
  }
  shell::Size s = w->GetSize();
  w->Move({int(position.anchor_x - s.width / 2), int(position.anchor_y)});
  return true;
}

// Stores the place if it changed. An unreadable position is no error and leaves the file as it is;
// the write itself happens outside the lock.
Error DynamicIslandWindow::RememberPosition() {
  Anchor now = CurrentPositionAnchor();
  if (!now.ok) return {};
  {
    std::lock_guard lock(mu_);
    if (SamePosition(now.position, last_position_)) return {};
    last_position_ = now.position;
  }
  return WriteDynamicIslandJSON(paths_.position_path, Json(now.position));
}

Error DynamicIslandWindow::SnapToEdge(int velocity_x) {
  shell::IslandNative* n = native();
  // The setting is read afresh, so an auto-snap turned off since the last poll is respected.
  if (window() != nullptr && n != nullptr && Snapshot().auto_snap) {
    std::optional<shell::Frame> f = n->GetFrame();
    std::vector<IslandScreenArea> screens = AreasOf(n->Screens());
    std::optional<IslandSnapTarget> snap =
        f ? SnapIslandFrame(RectOf(*f), screens, velocity_x, kIslandSnapThreshold) : std::nullopt;
    if (snap && n->MoveFrame(FrameOf(snap->target), IslandSnapDuration(n->ReduceMotion()))) {
      // Stores the anchor the glide ends at, not the frame in mid-glide. With the edge set,
      // CurrentPositionAnchor returns this one until the island is moved again.
      DynamicIslandPosition at{snap->anchor.x, snap->anchor.y, DynamicIslandEdgeName(snap->edge), true};
      {
        std::lock_guard lock(mu_);
        last_position_ = at;
      }
      return WriteDynamicIslandJSON(paths_.position_path, Json(at));
    }
  }
  // No snap happened, because it is off, no edge fits or the move was refused, so the island stays
  // and its actual place is stored.
  return RememberPosition();
}

Error DynamicIslandWindow::ResetPosition() {
  if (window() == nullptr) return {};
  ::unlink(paths_.position_path.c_str());
  int width = 0;
  {
    std::lock_guard lock(mu_);
    // Without this a snapped anchor would still count as the current one, and the RememberPosition
    // below would not store the default place.
    last_position_ = {};
    width = last_size_.width;
  }
  PlaceAtDefaultPosition(width > 0 ? width : kIslandInitialSize.width);
  return RememberPosition();
}

// Places the window at the top middle of the primary screen, or of the first if none is primary;
// with no screen known it is centred.
void DynamicIslandWindow::PlaceAtDefaultPosition(int width) {
  shell::Window* w = window();
  if (w == nullptr) return;
  Result<std::vector<shell::Screen>> screens = w->Screens();
  if (!screens || screens->empty()) {
    w->Centre();
    return;
  }
  const shell::Screen* main = &screens->front();
  for (const shell::Screen& s : *screens)
    if (s.primary) {
      main = &s;
      break;
    }
  // A screen 1440 wide and an island of 240 give x 600; an island wider than the screen starts at
  // 0.
  int x = std::max(0, (main->size.width - width) / 2);
  w->Move({x, kIslandDefaultTop});
}

// Clamps the size, then restores the position, from the present anchor for a later change or from
// the saved file the first time, and from the default place if neither works.
void DynamicIslandWindow::Resize(int width, int height) {
  shell::Window* w = window();
  if (w == nullptr) return;
  shell::Size size{std::clamp(width, kIslandLeastSize.width, kIslandLargestSize.width),
                   std::clamp(height, kIslandLeastSize.height, kIslandLargestSize.height)};
  shell::Size old;
  {
    std::lock_guard lock(mu_);
    // The same size again leaves the position alone too.
    if (size == last_size_) return;
    old = last_size_;
    last_size_ = size;
  }
  // The anchor is taken before the size changes, so that the island grows around it.
  Anchor before;
  if (old != shell::Size{}) before = CurrentPositionAnchor();
  w->SetSize(size);
  bool restored = false;
  if (before.ok) {
    restored = RestorePositionAnchor(before.position);
  } else if (FoundIslandPosition saved = ReadDynamicIslandPosition(paths_.position_path);
             saved.found && saved.position.saved) {
    restored = RestorePositionAnchor(saved.position);
    if (restored) {
      std::lock_guard lock(mu_);
      // Keeps the saved edge in memory, so a snapped island counts as snapped again after a
      // restart.
      last_position_ = saved.position;
    }
  }
  if (!restored) PlaceAtDefaultPosition(size.width);
  (void)RememberPosition();
}

bool DynamicIslandWindow::ShowContextMenu(const DynamicIslandContextMenuView& view) {
  shell::IslandNative* n = native();
  return window() != nullptr && n != nullptr && n->ShowMenu(DynamicIslandMenuEntries(view));
}

// Ties the window's life to the shell's. The callbacks refer to the island, which must therefore
// outlive the run they are given to.
shell::IslandOptions DynamicIslandShellOptions(DynamicIslandWindow& island) {
  shell::IslandOptions o;
  o.title = std::string(i18n::Say(i18n::text::kIslandWindowTitle));
  o.size = kIslandInitialSize;
  o.input = island.Input();
  o.on_startup = [&island](shell::Window& w) {
    island.Startup(w);
    island.Open();
  };
  o.on_shutdown = [&island](shell::Window&) { island.Shutdown(); };
  o.on_stopped = [&island] { island.Stopped(); };
  // Closing hides the island; only a quit (the parent gone, a signal) ends the run.
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because both callbacks outlive this function and must see the same value.
  o.on_system_quit = [quitting] { quitting->store(true); };
  o.on_before_close = [quitting](shell::Window& w) {
    // False lets the close go through; true keeps the window, which was just hidden.
    if (quitting->load()) return false;
    w.Hide();
    return true;
  };
  return o;
}

// Runs the island until the shell ends. The build and parent checks come before any directory is
// made, and the lease stays in scope for the whole run, so a second start on the same state root
// returns without a window and without an error.
Error RunDynamicIslandWindowWithOptions(const std::string& state_root, const std::string& webview_dir,
                                        int64_t parent_pid, bool preview,
                                        const std::function<void(shell::IslandOptions&)>& adjust) {
  if (!DynamicIslandEnabledInBuild()) return Error::New("dynamic island is disabled in this build");
  DynamicIslandPaths paths = ResolveDynamicIslandPaths(state_root, webview_dir);
  if (parent_pid <= 0 && !preview) return Error::New("dynamic island child requires a live parent process");
  TRY(EnsurePrivateIslandDirs(paths));
  DesktopAppearanceLeaseAttempt lease = TRY(TryAcquireDesktopAppearanceLease(paths.lease_path));
  if (lease.busy) return {};  // another island shows this state root already
  DynamicIslandWindow island(paths, preview ? 0 : parent_pid);
  // The window's title and the island's texts read in the desktop language, else the
  // system's, as the main window's do.
  (void)island.FollowedLanguage();
  shell::IslandOptions o = DynamicIslandShellOptions(island);
  // Called last, so it can replace any option set up here.
  if (adjust) adjust(o);
  return shell::RunIsland(std::move(o));
}

Error RunDynamicIslandWindow(const std::string& state_root, const std::string& webview_dir, int64_t parent_pid,
                             bool preview) {
  return RunDynamicIslandWindowWithOptions(state_root, webview_dir, parent_pid, preview, nullptr);
}

}  // namespace kestrune::desktop
