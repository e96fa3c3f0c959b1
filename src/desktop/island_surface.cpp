/*
 * Runs the small frameless island window: RunDynamicIslandWindowWithOptions takes a lease, builds
 * one DynamicIslandWindow and hands its hooks and bound methods to shell::Run. The page pulls its
 * state through Snapshot and the settings call, and what the user does goes out as one JSON file
 * per action. Moving, snapping and resizing share one remembered anchor, last_position_, which is
 * also kept in the position file, so that the island holds its place when its size changes.
 * Startup has to come first, since it stores the window pointer; before that the methods that move
 * or size the window return without doing anything.
 */
#include "desktop/island_surface.h"

#include <sys/stat.h>

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "base/hash.h"
#include "base/json_table.h"
#include "base/random.h"
#include "base/timeutil.h"
#include "desktop/app.h"
#include "desktop/island_runtime.h"
#include "desktop/page_bind.h"
#include "desktop/settings_appearance_lease_unix.h"
#include "desktop/settings_area.h"
#include "desktop/settings_writes.h"
#include "desktop/start_page.h"
#include "event/event.h"
#include "config/roots.h"
#include "i18n/language.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

constexpr auto kIslandMenuViewFields = json::Fields(
    json::Field{"primary", &DynamicIslandContextMenuView::primary},
    json::Field{"wake", &DynamicIslandContextMenuView::wake},
    json::Field{"silence", &DynamicIslandContextMenuView::silence},
    json::Field{"autoSnap", &DynamicIslandContextMenuView::auto_snap},
    json::Field{"reset", &DynamicIslandContextMenuView::reset},
    json::Field{"settings", &DynamicIslandContextMenuView::settings},
    json::Field{"disable", &DynamicIslandContextMenuView::disable},
    json::Field{"awake", &DynamicIslandContextMenuView::awake},
    json::Field{"autoSnapOn", &DynamicIslandContextMenuView::auto_snap_on});

// Action refuses a name outside this list. The actions DynamicIslandMenuEntries puts in the menu
// are all here too, so a new menu action that is to be filed needs its name added as well.
constexpr std::string_view kIslandActionNames[] = {
    "open",     "wake",     "touch",          "cancel",           "expand",           "disable",  "primary",
    "silence",  "collapse", "settings",       "reset-position",   "enable-auto-snap", "disable-auto-snap"};

bool KnownIslandAction(std::string_view name) {
  for (std::string_view known : kIslandActionNames)
    if (name == known) return true;
  return false;
}

std::vector<IslandScreenArea> AreasOf(const std::vector<shell::IslandScreen>& screens) {
  std::vector<IslandScreenArea> out;
  // Takes each screen's visible rectangle, so fitting and snapping measure against that area, and
  // keeps the order and the primary mark.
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

bool SamePosition(const DynamicIslandPosition& a, const DynamicIslandPosition& b) {
  // Compares exactly, with no tolerance: the smallest shift of the anchor counts as a new position
  // and makes RememberPosition write the file.
  return a.anchor_x == b.anchor_x && a.anchor_y == b.anchor_y && a.edge == b.edge && a.saved == b.saved;
}

// An action's task ids and generations, which the page leaves out when the island
// shows no task: what is not a text reads as "", what is not a whole number from 0
// as 0, rather than refusing the action itself.
Error TextOrEmpty(const Json* arg, std::string* out) {
  *out = arg != nullptr && arg->is_string() ? arg->get<std::string>() : "";
  return {};
}

Error GenerationOrZero(const Json* arg, uint64_t* out) {
  *out = arg != nullptr && arg->is_number_unsigned() ? arg->get<uint64_t>() : 0;
  return {};
}

using TaskText = page::Judged<std::string, TextOrEmpty>;
using Generation = page::Judged<uint64_t, GenerationOrZero>;

// The page's own policy runs only its own files; the flag's one inline script is let
// through by its hash alone, so that no other inline script gains from it.
void AllowFlagScript(std::string& page) {
  constexpr std::string_view kSelfScripts = "script-src 'self'";
  // Only the first match is extended, and a page without this exact text is left as it was.
  size_t at = page.find(kSelfScripts);
  if (at == std::string::npos) return;
  std::string_view script = kIslandPageFlag;
  // A content policy hash covers the text between the script tags, not the tags. kIslandPageFlag
  // must therefore begin and end with exactly these tags, or the hash no longer matches and the
  // browser blocks the script.
  script.remove_prefix(std::string_view("<script>").size());
  script.remove_suffix(std::string_view("</script>").size());
  // The policy then reads script-src 'self' 'sha256-...', with the hash in standard Base64 as the
  // policy syntax expects.
  page.insert(at + kSelfScripts.size(), " 'sha256-" + Base64StdEncode(Sha256(script)) + "'");
}

}  // namespace

Error FromJson(const Json& j, DynamicIslandContextMenuView* out) {
  return json::Decode(j, out, kIslandMenuViewFields, "dynamic island menu");
}

std::vector<shell::IslandMenuEntry> DynamicIslandMenuEntries(const DynamicIslandContextMenuView& v) {
  // The third value marks a separator. A checked value of nullopt means the entry has no check
  // state at all, which differs from false, an unchecked one.
  auto item = [](const std::string& title, std::string action, std::optional<bool> checked = std::nullopt) {
    return shell::IslandMenuEntry{title, std::move(action), false, checked};
  };
  const shell::IslandMenuEntry separator{"", "", true, std::nullopt};
  // The auto-snap entry shows the present state but carries the opposite action: with auto_snap_on
  // true it is checked and its action is "disable-auto-snap". The first toggle works alike,
  // offering silence while awake and wake otherwise.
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

shell::Middleware DynamicIslandAssetMiddleware(shell::Files files) {
  return [files = std::move(files)](const shell::Request& r, const shell::Handler& next) -> shell::Response {
    auto index = files.find("index.html");
    if (r.method != "GET" || (r.path != "/" && r.path != "/index.html") || index == files.end()) return next(r);
    // Works on a copy, so the captured files stay unchanged and each request starts again from the
    // plain page.
    std::string body = index->second;
    // The flag goes directly after the opening tag so that it is set before any later script in
    // the page runs. Without a "<head>" the page is served with neither flag nor hash.
    if (size_t at = body.find("<head>"); at != std::string::npos) {
      body.insert(at + std::string_view("<head>").size(), kIslandPageFlag);
      AllowFlagScript(body);
    }
    return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(body)};
  };
}

DynamicIslandWindow::DynamicIslandWindow(DynamicIslandPaths paths, int64_t parent_pid)
    : paths_(std::move(paths)), parent_pid_(parent_pid) {}

DynamicIslandWindow::~DynamicIslandWindow() {
  // The watch thread reads window_ and watch_looked_, so it has to be finished before the members
  // are destroyed.
  tasks_.reset();
}

// Null before Startup, and also when the window offers no native island support. Callers must test
// it; moving and anchoring then fall back to the plain window calls.
shell::IslandNative* DynamicIslandWindow::native() const {
  shell::Window* w = window();
  return w != nullptr ? w->Island() : nullptr;
}

void DynamicIslandWindow::Startup(shell::Window& window) {
  tasks_ = std::make_unique<TaskGroup>();
  // Stored before the watch starts, so the watch finds the window. The release store pairs with
  // the acquire load in window().
  window_.store(&window, std::memory_order_release);
  // A parent id of 0, as a preview run passes, starts no watch.
  if (parent_pid_ > 0) tasks_->Go([this](const Context& ctx) { WatchParent(ctx); });
}

void DynamicIslandWindow::DomReady() {
  shell::Window* w = window();
  if (w == nullptr) return;
  // The window starts hidden, so it is configured, sized and placed first and shown last; the user
  // does not see it jump into place.
  if (shell::IslandNative* n = native()) n->Configure();
  // On the first call last_size_ is still empty, so this is the Resize that puts the window at its
  // saved or default place.
  Resize(kIslandInitialSize.width, kIslandInitialSize.height);
  w->Show();
}

void DynamicIslandWindow::Shutdown() {
  // Only ends the watch: it may be the one whose quit is running this shutdown, so
  // it is joined once the shell has returned.
  if (tasks_) tasks_->Cancel();
}

void DynamicIslandWindow::WatchParent(const Context& ctx) {
  // The wait doubles as the one-second pause between looks and as the way out once Shutdown has
  // cancelled the group.
  while (!ctx.WaitFor(std::chrono::seconds(1))) {
    // An id beyond what the system hands out names no process.
    const bool alive = parent_pid_ <= INT_MAX && DynamicIslandProcessAlive(int(parent_pid_));
    if (watch_looked_) watch_looked_();
    if (alive) continue;
    // Done is asked again because Shutdown may have begun during the look; a shell already closing
    // gets no second quit.
    if (shell::Window* w = window(); w != nullptr && !ctx.Done()) w->Quit();
    return;
  }
}

DynamicIslandSnapshotView DynamicIslandWindow::Snapshot() const {
  // Both files are read anew on each call, so nothing is cached here and no lock is needed.
  return ReadDynamicIslandSnapshot(paths_.state_path, ReadDynamicIslandSettings(paths_.settings_path));
}

Json DynamicIslandWindow::StartupSettings() const {
  // Builds a whole App for a single read, which is why FollowedSettings comes here only when the
  // configuration file has changed.
  App app(AppServices::Program());
  return app.settings().writes().DesktopStartupSettings();
}

Json DynamicIslandWindow::FollowedSettings() {
  struct stat st {};
  const std::string path = config::UserConfigPath();
  // The stamp joins modification time, size and inode, for example "1700000000.5:812:42". The
  // inode tells a file replaced by another even when time and size agree. A stamp is never empty,
  // so the first call does not match the empty language_read_ and reads the settings.
  const std::string seen = ::stat(path.c_str(), &st) == 0
                               ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                                     std::to_string(st.st_size) + ":" + std::to_string(st.st_ino)
                               : "none";
  {
    std::lock_guard lock(language_mu_);
    if (seen == language_read_) return settings_;
  }
  // Read without the lock, and after the stamp was taken: if the file changes in between, the
  // older stamp is the one stored, and the next call reads again.
  Json settings = StartupSettings();
  const auto found = settings.find("desktopLanguage");
  const std::string language = found != settings.end() && found->is_string() ? found->get<std::string>() : "";
  bool changed = false;
  {
    std::lock_guard lock(language_mu_);
    // language_ holds no value before the first read, so even an empty language counts as a change
    // then and DetectLanguage runs once.
    changed = language != language_;
    language_read_ = seen;
    language_ = language;
    settings_ = settings;
  }
  if (changed) {
    i18n::DetectLanguage(language);
    // During the first call, made before the shell runs, there is no window yet; only the language
    // is set, and DynamicIslandShellOptions then builds the title in it.
    if (shell::Window* w = window()) w->SetTitle(i18n::Say(i18n::text::kIslandWindowTitle));
  }
  return settings;
}

void DynamicIslandWindow::EnsureTransparent() {
  if (shell::IslandNative* n = native()) n->Configure();
}

Error DynamicIslandWindow::Action(const std::string& name, const std::string& task_id,
                                  const std::string& binding_id, const std::string& submission_id,
                                  uint64_t generation, uint64_t run_generation) {
  if (!KnownIslandAction(name)) return Errorf("unsupported dynamic island action %q", name);
  TRY(EnsurePrivateIslandDirs(paths_));
  DynamicIslandAction action{name, task_id, binding_id, submission_id, generation, run_generation,
                             SystemClock().Now().UnixMilli()};
  // The random name gives actions filed in the same millisecond separate files, and no text from
  // the page becomes part of the path.
  return WriteDynamicIslandJSON(paths_.actions_dir + "/" + RandomHex(12) + ".json", Json(action));
}

void DynamicIslandWindow::MoveBy(int dx, int dy) {
  shell::Window* w = window();
  if (w == nullptr || (dx == 0 && dy == 0)) return;
  {
    std::lock_guard lock(mu_);
    // Without this CurrentPositionAnchor would go on returning the snapped anchor instead of
    // measuring the moved frame.
    last_position_.edge.clear();  // a moved island no longer hangs on a side
  }
  if (shell::IslandNative* n = native()) {
    if (std::optional<shell::Frame> f = n->GetFrame()) {
      // The shifted frame is fitted to the screens before it is applied, with a duration of 0, so
      // a drag follows without a glide. Nothing is written here; the new place reaches the file
      // with the next RememberPosition or SnapToEdge.
      IslandRect moved = FitIslandFrame(MovedIslandFrame(RectOf(*f), dx, dy), AreasOf(n->Screens()));
      if (n->MoveFrame(FrameOf(moved), 0)) return;
    }
  }
  // Reached without native support, without a frame, or when the native move was refused. This
  // path shifts the window as asked, with no fitting.
  if (std::optional<shell::Position> p = w->GetPosition()) w->Move({p->x + dx, p->y + dy});
}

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
  // The anchor is the middle of the top side: a window at x 100 with width 124 gives 100 + 62 =
  // 162.
  return {{p->x + s.width / 2, p->y, "", true}, true};
}

bool DynamicIslandWindow::RestorePositionAnchor(const DynamicIslandPosition& position) {
  shell::Window* w = window();
  if (w == nullptr || !position.saved) return false;
  if (shell::IslandNative* n = native()) {
    std::optional<shell::Frame> f = n->GetFrame();
    if (!f) return false;
    IslandRect at = IslandFrameAtAnchor({position.anchor_x, position.anchor_y}, f->width, f->height,
                                        DynamicIslandEdgeCode(position.edge));
    // The saved place is fitted to the screens present now, which may differ from those when it
    // was saved.
    return n->MoveFrame(FrameOf(FitIslandFrame(at, AreasOf(n->Screens()))), 0);
  }
  shell::Size s = w->GetSize();
  // Undoes the top-centre anchor for the present width: anchor 162 with width 124 gives x 100, and
  // with width 300 gives 12, so the centre stays where it was.
  w->Move({int(position.anchor_x - s.width / 2), int(position.anchor_y)});
  return true;
}

Error DynamicIslandWindow::RememberPosition() {
  Anchor now = CurrentPositionAnchor();
  if (!now.ok) return {};
  {
    std::lock_guard lock(mu_);
    // An unchanged position costs no write, so callers may call this freely after any step that
    // might have moved the window.
    if (SamePosition(now.position, last_position_)) return {};
    last_position_ = now.position;
  }
  return WriteDynamicIslandJSON(paths_.position_path, Json(now.position));
}

Error DynamicIslandWindow::SnapToEdge(int velocity_x) {
  shell::IslandNative* n = native();
  // Snapshot reads the setting from disk each time, so switching auto-snap takes effect at the
  // next release of the island.
  if (window() != nullptr && n != nullptr && Snapshot().auto_snap) {
    std::optional<shell::Frame> f = n->GetFrame();
    std::vector<IslandScreenArea> screens = AreasOf(n->Screens());
    std::optional<IslandSnapTarget> snap =
        f ? SnapIslandFrame(RectOf(*f), screens, velocity_x, kIslandSnapThreshold) : std::nullopt;
    if (snap && n->MoveFrame(FrameOf(snap->target), IslandSnapDuration(n->ReduceMotion()))) {
      // Records where the island is going, not where it is: the glide may still be running, and a
      // frame measured now would give a place along the way.
      DynamicIslandPosition at{snap->anchor.x, snap->anchor.y, DynamicIslandEdgeName(snap->edge), true};
      {
        std::lock_guard lock(mu_);
        last_position_ = at;
      }
      return WriteDynamicIslandJSON(paths_.position_path, Json(at));
    }
  }
  // With auto-snap off, no frame, no side to snap to or a refused move, the island stays put and
  // its present place is recorded.
  return RememberPosition();
}

Error DynamicIslandWindow::ResetPosition() {
  if (window() == nullptr) return {};
  ::unlink(paths_.position_path.c_str());
  int width = 0;
  {
    std::lock_guard lock(mu_);
    // Must be cleared before RememberPosition below, which would otherwise get the old snapped
    // anchor back and not the default place.
    last_position_ = {};
    width = last_size_.width;
  }
  // last_size_ is empty until the first Resize, so the initial width stands in for it.
  PlaceAtDefaultPosition(width > 0 ? width : kIslandInitialSize.width);
  return RememberPosition();
}

void DynamicIslandWindow::PlaceAtDefaultPosition(int width) {
  shell::Window* w = window();
  if (w == nullptr) return;
  Result<std::vector<shell::Screen>> screens = w->Screens();
  if (!screens || screens->empty()) {
    w->Centre();
    return;
  }
  // The first screen serves when none is marked primary.
  const shell::Screen* main = &screens->front();
  for (const shell::Screen& s : *screens)
    if (s.primary) {
      main = &s;
      break;
    }
  // On a screen 1920 wide an island of 124 goes to (1920 - 124) / 2 = 898; one wider than the
  // screen starts at 0.
  int x = std::max(0, (main->size.width - width) / 2);
  w->Move({x, kIslandDefaultTop});
}

void DynamicIslandWindow::Resize(int width, int height) {
  shell::Window* w = window();
  if (w == nullptr) return;
  // Clamped before the comparison below, so requests that end at the same size do nothing twice.
  // Asking for 50 by 900 gives 124 by 440.
  shell::Size size{std::clamp(width, kIslandLeastSize.width, kIslandLargestSize.width),
                   std::clamp(height, kIslandLeastSize.height, kIslandLargestSize.height)};
  shell::Size old;
  {
    std::lock_guard lock(mu_);
    if (size == last_size_) return;
    old = last_size_;
    last_size_ = size;
  }
  // The anchor is taken before the size changes, so that the island grows around it.
  Anchor before;
  // The first Resize has no anchor to keep, as the window has not been placed yet; it looks in the
  // position file instead.
  if (old != shell::Size{}) before = CurrentPositionAnchor();
  w->SetSize(size);
  bool restored = false;
  if (before.ok) {
    restored = RestorePositionAnchor(before.position);
  } else if (FoundIslandPosition saved = ReadDynamicIslandPosition(paths_.position_path);
             saved.found && saved.position.saved) {
    restored = RestorePositionAnchor(saved.position);
    if (restored) {
      // Taking over the saved position with its edge lets an island that was snapped in an earlier
      // run count as snapped in this one.
      std::lock_guard lock(mu_);
      last_position_ = saved.position;
    }
  }
  // Covers a first run with no saved position as well as a restore that failed.
  if (!restored) PlaceAtDefaultPosition(size.width);
  (void)RememberPosition();
}

bool DynamicIslandWindow::ShowContextMenu(const DynamicIslandContextMenuView& view) {
  shell::IslandNative* n = native();
  return window() != nullptr && n != nullptr && n->ShowMenu(DynamicIslandMenuEntries(view));
}

// The bound functions hold this, so the object must outlive the shell that calls them; the run
// function declares the island before the options for that reason.
shell::Methods DynamicIslandWindow::Methods() {
  shell::Methods m;
  page::Bind<"Snapshot", page::kIsland>(m, [this] { return Snapshot(); });
  // The page's "StartupSettings" is answered by FollowedSettings, not by the member of the same
  // name, so asking again also picks up a changed language.
  page::Bind<"StartupSettings", page::kIsland>(m, [this] { return FollowedSettings(); });
  page::Bind<"EnsureTransparent", page::kIsland>(m, [this] { EnsureTransparent(); });
  page::Bind<"Action", page::kIsland>(m, [this](std::string name, TaskText task_id, TaskText binding_id,
                                                TaskText submission_id, Generation generation,
                                                Generation run_generation) {
    return Action(name, task_id.value, binding_id.value, submission_id.value, generation.value,
                  run_generation.value);
  });
  // The page's 64-bit numbers are limited before the cast to int, which could otherwise turn a
  // huge value into an unrelated small one.
  page::Bind<"MoveBy", page::kIsland>(m, [this](int64_t dx, int64_t dy) {
    MoveBy(int(std::clamp<int64_t>(dx, -100000, 100000)), int(std::clamp<int64_t>(dy, -100000, 100000)));
  });
  page::Bind<"SnapToEdge", page::kIsland>(
      m, [this](int64_t velocity_x) { return SnapToEdge(int(std::clamp<int64_t>(velocity_x, -1000000, 1000000))); });
  page::Bind<"ResetPosition", page::kIsland>(m, [this] { return ResetPosition(); });
  page::Bind<"RememberPosition", page::kIsland>(m, [this] { return RememberPosition(); });
  page::Bind<"Resize", page::kIsland>(m, [this](int64_t width, int64_t height) {
    // Limits only to the range of int; Resize applies the island's own bounds. A width of
    // 5000000000 becomes INT_MAX here and 460 there.
    Resize(int(std::clamp<int64_t>(width, INT_MIN, INT_MAX)), int(std::clamp<int64_t>(height, INT_MIN, INT_MAX)));
  });
  page::Bind<"ShowContextMenu", page::kIsland>(
      m, [this](DynamicIslandContextMenuView view) { return ShowContextMenu(view); });
  return m;
}

shell::Options DynamicIslandShellOptions(DynamicIslandWindow& island, const std::string& webview_dir) {
  shell::Options o;
  o.title = std::string(i18n::Say(i18n::text::kIslandWindowTitle));
  o.size = kIslandInitialSize;
  o.resizable = false;
  o.decorated = false;
  o.start_hidden = true;
  o.keep_above = true;
  o.skip_taskbar = true;
  o.sticky = true;
  o.background = {0, 0, 0, 0};
  // A pill this small is drawn in software at no cost to be seen, and the engine then
  // keeps no graphics buffers of its own in the island's web process.
  o.disable_gpu = true;
  shell::Files files = StartPageFiles();
  // The middleware takes a copy of the files, since the next line moves the original into the file
  // server. It stands first in the chain so that the index page gets its flag before the plain
  // server could answer.
  shell::Middleware island_page = DynamicIslandAssetMiddleware(files);
  o.assets = shell::Chain({std::move(island_page)}, shell::ServeFiles(std::move(files)));
  // Its own profile: the island never shares the main window's storage.
  if (!webview_dir.empty()) o.data_directory = webview_dir + "-dynamic-island";
  o.methods = island.Methods();
  o.on_startup = [&island](shell::Window& w) { island.Startup(w); };
  o.on_dom_ready = [&island](shell::Window&) { island.DomReady(); };
  o.on_shutdown = [&island](shell::Window&) { island.Shutdown(); };
  // Closing hides the island; only a quit (the parent gone, a signal) ends the run.
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared by two callbacks that outlive this function, hence the shared pointer.
  o.on_system_quit = [quitting] { quitting->store(true); };
  o.on_before_close = [quitting](shell::Window& w) {
    // False lets the close go ahead; true keeps the window alive, merely hidden.
    if (quitting->load()) return false;
    w.Hide();
    return true;
  };
  return o;
}

Error RunDynamicIslandWindowWithOptions(const std::string& state_root, const std::string& webview_dir,
                                        int64_t parent_pid, bool preview,
                                        const std::function<void(shell::Options&)>& adjust) {
  if (!DynamicIslandEnabledInBuild()) return Error::New("dynamic island is disabled in this build");
  DynamicIslandPaths paths = ResolveDynamicIslandPaths(state_root, webview_dir);
  if (parent_pid <= 0 && !preview) return Error::New("dynamic island child requires a live parent process");
  TRY(EnsurePrivateIslandDirs(paths));
  // The lease stays in scope until shell::Run has returned, so it covers the whole life of the
  // window.
  DesktopAppearanceLeaseAttempt lease = TRY(TryAcquireDesktopAppearanceLease(paths.lease_path));
  if (lease.busy) return {};  // another island shows this state root already
  DynamicIslandWindow island(paths, preview ? 0 : parent_pid);
  // The window's title and the island's texts read in the desktop language, else the
  // system's, as the main window's do.
  (void)island.FollowedSettings();
  // Comes after the language has been set, because the title is turned into text here.
  shell::Options o = DynamicIslandShellOptions(island, webview_dir);
  // As the workbench's window is: a method bound without its row in island_methods.def,
  // or a row without its method, keeps the window from opening.
  o.methods = TRY(page::Declared(page::IslandTable(), std::move(o.methods)));
  // Runs after the method table has been checked, so methods changed by adjust are not compared
  // with the table.
  if (adjust) adjust(o);
  return shell::Run(std::move(o));
}

Error RunDynamicIslandWindow(const std::string& state_root, const std::string& webview_dir, int64_t parent_pid,
                             bool preview) {
  return RunDynamicIslandWindowWithOptions(state_root, webview_dir, parent_pid, preview, nullptr);
}

}  // namespace kestrune::desktop
