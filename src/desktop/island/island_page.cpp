// What the page reaches of the floating status window: its settings, read and saved
// against their revision, and the notice the island sends the main window; and what
// the island reaches of the App: tab contexts, the main window and its page.
#include <functional>
#include <utility>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/services.h"
#include "desktop/island/island_files.h"
#include "desktop/island/island_host.h"
#include "desktop/island/island_page.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/window_controls.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// What the page leaves out reads as zero, as a record decoded from nothing would.
Error islandSettingsArg(const Json* arg, DynamicIslandSettingsView* view) {
  if (arg == nullptr) return Error::New("argument 1 must be dynamic island settings");
  *view = DynamicIslandSettingsView{
      .revision = 0, .enabled = false, .auto_wake = false, .auto_snap = false, .skin = "", .display = ""};
  return FromJson(*arg, view);
}

}  // namespace

IslandPage::IslandPage(const TabRegistry& registry, WindowControls& window_controls, AppEvents& events,
                       Options options)
    : registry_(registry), window_controls_(window_controls), events_(events), options_(std::move(options)) {}

IslandPage::~IslandPage() = default;

void IslandPage::AddMethods(shell::Methods& m) {
  AddIslandMethods(m);
}

void IslandPage::AddIslandMethods(shell::Methods& m) {
  page::Bind<"DynamicIslandSettings">(m, [this]() -> Result<Json> {
    if (!options_.island()) return Json(DefaultDynamicIslandSettings());
    return Json(TRY(options_.island()->Settings()));
  });
  page::Bind<"SetDynamicIslandSettings">(
      m, [this](page::Judged<DynamicIslandSettingsView, islandSettingsArg> view) -> Error {
        if (!options_.island()) return kErrIslandRuntimeUnavailable;
        return options_.island()->SetSettings(view.value);
      });
  page::Bind<"DynamicIslandWindowState">(m, [this]() -> Result<Json> {
    Json state = {{"gaveUp", false}};
    if (!options_.island()) return state;
    if (std::optional<int64_t> at = options_.island()->WindowGaveUpAt()) {
      state["gaveUp"] = true;
      state["gaveUpAt"] = *at;
    }
    if (std::optional<std::string> why = options_.island()->WindowStartFailure()) state["cannotStart"] = *why;
    return state;
  });
  page::Bind<"RestartDynamicIslandWindow">(m, [this]() -> Error {
    if (!options_.island()) return kErrIslandRuntimeUnavailable;
    return options_.island()->RestartWindow();
  });
}

namespace {

class AppIslandHost final : public DynamicIslandHost {
 public:
  AppIslandHost(std::function<shell::Window*()> window, AppEvents& events, const IslandPage& page,
                WindowControls& window_controls)
      : window_(std::move(window)), events_(events), page_(page), window_controls_(window_controls) {}
  DynamicIslandTabContext IslandTabContext(std::string_view tab_id) override {
    return page_.IslandTabContext(tab_id);
  }
  void ShowMainWindow() override { window_controls_.ShowMainWindow(); }
  bool EmitToMainWindow(std::string_view name, Json payload) override {
    if (window_() == nullptr) return false;
    events_.EmitRuntimeEvent(name, std::move(payload));
    return true;
  }

 private:
  std::function<shell::Window*()> window_;
  AppEvents& events_;
  const IslandPage& page_;
  WindowControls& window_controls_;
};

}  // namespace

void IslandPage::Attach(DynamicIsland& island) {
  island.SetNotice([this](std::string_view code) { DynamicIslandNotice(code); });
  island_host_ = NewIslandHost();
  island.SetHost(island_host_.get());
}

std::unique_ptr<DynamicIslandHost> IslandPage::NewIslandHost() {
  return std::make_unique<AppIslandHost>(options_.window, events_, *this, window_controls_);
}

DynamicIslandTabContext IslandPage::IslandTabContext(std::string_view tab_id) const {
  DynamicIslandTabContext c;
  c.tab_id = std::string(tab_id);
  // An event sent while this thread holds the App lock (a close or a rebind under
  // way) must not wait for it: such an event finds no tab and is let go.
  if (!LockOrderAllows(LockRank::kApp)) return c;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    c.active_tab_id = registry_.active_id();
    c.active = !c.tab_id.empty() && c.tab_id == registry_.active_id();
    if (c.tab_id.empty()) return c;
    auto found = registry_.OpenTabLocked(c.tab_id);
    if (!found) return c;
    WorkspaceTab& tab = *found;
    c.ctrl = tab.ctrl;
    c.binding_id = EventIdentitySnapshot(&tab).second;
    c.task_title = std::string(strings::TrimSpace(tab.place.topic_title));
    if (!tab.place.workspace_root.empty())
      c.project_name = filepath::Base(filepath::Clean(tab.place.workspace_root));
  }
  // The controller is asked outside the App lock, which is never held across it.
  if (c.ctrl) c.status = c.ctrl->RuntimeStatus();
  return c;
}

void IslandPage::DynamicIslandNotice(std::string_view code) {
  window_controls_.ShowMainWindow();
  if (options_.window() != nullptr)
    events_.EmitRuntimeEvent("dynamic-island:notice", Json{{"code", std::string(code)}});
}

}  // namespace kestrune::desktop
