// The App's side of tab events: finding a tab by id, its activity word, the App's
// own event queue and "agent:ready".
#include "base/log.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/tab_sink.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {

// An open tab wins over a detached one with the same id. The shared pointer keeps the tab alive
// once the lock is released; null means neither holds it.
std::shared_ptr<WorkspaceTab> App::EventTab(std::string_view tab_id) const {
  std::shared_lock lock(mu_);
  auto it = tabs_.find(std::string(tab_id));
  if (it != tabs_.end()) return it->second;
  // Detached sessions are not looked up by key here: the id is compared with each tab's own, and
  // empty entries are skipped.
  for (const auto& [key, tab] : detached_sessions_)
    if (tab && tab->id == tab_id) return tab;
  return nullptr;
}

// True only when the stored word changed; an unknown tab and an unchanged word both give false.
bool App::SetTabActivityStatus(std::string_view tab_id, std::string_view status) {
  std::unique_lock lock(mu_);
  WorkspaceTab* tab = nullptr;
  if (auto it = tabs_.find(std::string(tab_id)); it != tabs_.end()) tab = it->second.get();
  for (auto it = detached_sessions_.begin(); tab == nullptr && it != detached_sessions_.end(); ++it)
    if (it->second && it->second->id == tab_id) tab = it->second.get();
  if (tab == nullptr) return false;
  // Normalised before the comparison, so two spellings of one status count as no change.
  std::string word = NormalizeTopicStatus(status);
  if (tab->activity_status == word) return false;
  tab->activity_status = std::move(word);
  return true;
}

void App::EmitProjectTreeChanged() {
  if (services_.sessions) services_.sessions->EmitProjectTreeChanged();
}

void App::EmitRuntimeEvent(std::string_view name, Json payload) {
  runtime_events_.Emit(window(), name, std::move(payload));
}

void App::SetReadyHook(std::function<void(std::optional<std::string>)> hook) {
  std::unique_lock lock(mu_);
  ready_hook_ = std::move(hook);
}

void App::EmitReady(shell::Window* ctx, std::optional<std::string_view> tab_id) {
  std::optional<std::string> id;
  // A blank id counts as none: " t1 " is sent as "t1", "  " as no id.
  if (tab_id && !strings::TrimSpace(*tab_id).empty()) id = std::string(strings::TrimSpace(*tab_id));
  std::function<void(std::optional<std::string>)> hook;
  {
    std::shared_lock lock(mu_);
    // Copied so that the hook runs with the lock released and may take it itself.
    hook = ready_hook_;
  }
  // A hook replaces the window's event, even without a window.
  if (hook) return hook(std::move(id));
  if (ctx == nullptr) return;
  Json payload = id ? Json(*id) : Json();
  if (Error err = ctx->Emit("agent:ready", payload)) log::Warn("desktop: ready event failed", {{"err", err}});
}

}  // namespace kestrune::desktop
