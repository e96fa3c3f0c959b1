#include "desktop/autosave.h"

#include <thread>

#include "base/log.h"
#include "desktop/app.h"

namespace kestrune::desktop {

void App::TabNotice(WorkspaceTab& tab, event::Level level, const std::string& text) {
  if (tab_seams_.notice) return tab_seams_.notice(tab, level, text);
  std::shared_ptr<TabEventSink> sink;
  {
    std::shared_lock lock(registry_.mutex());
    sink = tab.sink;
  }
  if (!sink) return log::Info("desktop: tab notice", {{"tab", tab.id}, {"text", text}});
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = text;
  sink->Emit(e);
}

void App::ScheduleTabSnapshot(const std::string& tab_id) {
  std::shared_ptr<WorkspaceTab> tab;
  {
    std::shared_lock lock(registry_.mutex());
    if (auto it = registry_.tabs().find(tab_id); it != registry_.tabs().end()) tab = it->second;
    for (const auto& [key, detached] : registry_.detached())
      if (!tab && detached && detached->id == tab_id) tab = detached;
  }
  if (!tab) return;
  std::lock_guard lock(tab->save_mu);
  if (tab->closing) return;
  if (tab->saving) {
    tab->save_again = true;
    return;
  }
  tab->saving = true;
  tab->save_failures = 0;
  tab_tasks_.Go("tabSnapshotLoop", [this, tab] { TabSnapshotLoop(tab); });
}

Error App::SnapshotTab(WorkspaceTab& tab) {
  std::shared_lock ctrl_lock(tab.controller_mu);
  return SnapshotTabLocked(tab);
}

void App::TabSnapshotLoop(std::shared_ptr<WorkspaceTab> tab) {
  for (;;) {
    // A tab that left the App meanwhile (closed, or its session cleared away under
    // it) saves nothing more: whoever removed it has given its session its last save.
    bool has_ctrl;
    Error err;
    {
      std::shared_lock ctrl_lock(tab->controller_mu);
      {
        std::shared_lock lock(registry_.mutex());
        has_ctrl = tab->ctrl != nullptr && registry_.OwnsRuntimeTabLocked(tab.get());
      }
      if (has_ctrl) err = SnapshotTabLocked(*tab);
    }
    if (err) {
      ReportTabSnapshotError(tab.get(), "autosave", err);
    } else if (has_ctrl && !(tab_seams_.auto_title_topic ? tab_seams_.auto_title_topic(*tab)
                                                        : MaybeAutoTitleTopic(*tab))) {
      EmitProjectTreeChanged();
    }
    std::unique_lock lock(tab->save_mu);
    tab->save_failures = err ? tab->save_failures + 1 : 0;
    if (tab->save_again && !tab->closing) {
      tab->save_again = false;
      continue;
    }
    if (tab->closing || !err || tab->save_failures >= kAutosaveAttempts) break;
    int failures = tab->save_failures;
    lock.unlock();
    auto pause = AutosaveRetryPause(failures);
    if (tab_seams_.pause)
      tab_seams_.pause(pause);
    else
      std::this_thread::sleep_for(pause);
  }
  std::lock_guard lock(tab->save_mu);
  tab->saving = false;
  tab->save_cond.notify_all();
}

void App::QuiesceTabAutosave(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::unique_lock lock(tab->save_mu);
  tab->closing = true;
  tab->save_cond.wait(lock, [&] { return !tab->saving; });
}

}  // namespace kestrune::desktop
