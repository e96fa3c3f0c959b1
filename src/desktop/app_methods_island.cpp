// What the page reaches of the floating status window: its settings, read and saved
// against their revision, and the notice the island sends the main window; and what
// the island reaches of the App: tab contexts, the main window and its page.
#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/island_files.h"
#include "desktop/island_host.h"
#include "desktop/lock_order.h"
#include "desktop/page_bind.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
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

void App::BindIslandMethods(shell::Methods& m) {
  page::Bind<"DynamicIslandSettings">(m, [this]() -> Result<Json> {
    if (!services_.island) return Json(DefaultDynamicIslandSettings());
    return Json(TRY(services_.island->Settings()));
  });
  page::Bind<"SetDynamicIslandSettings">(
      m, [this](page::Judged<DynamicIslandSettingsView, islandSettingsArg> view) -> Error {
        if (!services_.island) return kErrIslandRuntimeUnavailable;
        return services_.island->SetSettings(view.value);
      });
}

namespace {

class AppIslandHost final : public DynamicIslandHost {
 public:
  explicit AppIslandHost(App& app) : app_(app) {}
  DynamicIslandTabContext IslandTabContext(std::string_view tab_id) override {
    return app_.IslandTabContext(tab_id);
  }
  void ShowMainWindow() override { app_.ShowMainWindow(); }
  bool EmitToMainWindow(std::string_view name, Json payload) override {
    if (app_.window() == nullptr) return false;
    app_.EmitRuntimeEvent(name, std::move(payload));
    return true;
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<DynamicIslandHost> App::NewIslandHost() {
  return std::make_unique<AppIslandHost>(*this);
}

DynamicIslandTabContext App::IslandTabContext(std::string_view tab_id) const {
  DynamicIslandTabContext c;
  c.tab_id = std::string(tab_id);
  // An event sent while this thread holds the App lock (a close or a rebind under
  // way) must not wait for it: such an event finds no tab and is let go.
  if (!LockOrderAllows(LockRank::kApp)) return c;
  {
    LockRankGuard rank(LockRank::kApp);
    std::shared_lock lock(registry_.mutex());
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

void App::DynamicIslandNotice(std::string_view code) {
  ShowMainWindow();
  if (window() != nullptr) EmitRuntimeEvent("dynamic-island:notice", Json{{"code", std::string(code)}});
}

}  // namespace kestrune::desktop
