// The memory panel's methods and the page's native confirmation of the App. The
// memory methods act on the controller of the tab named (a blank id: the active tab)
// and answer empty, writing nothing, when that tab has no controller; the
// controller's memory manager serialises the writes and reloads the memory after
// each.
#include "desktop/app.h"
#include "desktop/confirm_action.h"
#include "desktop/memory_view.h"
#include "desktop/tab.h"
#include "event/event.h"

namespace kestrune::desktop {

MemoryView App::Memory() {
  return MemoryForTab("");
}

MemoryView App::MemoryForTab(std::string_view tab_id) {
  return MemoryViewFor(registry_.CtrlByTabID(tab_id).get());
}

Result<std::string> App::Remember(std::string_view scope, std::string_view note) {
  return RememberForTab("", scope, note);
}

Result<std::string> App::RememberForTab(std::string_view tab_id, std::string_view scope,
                                        std::string_view note) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return std::string();
  return ctrl->QuickAdd(RememberScope(scope), note);
}

Error App::Forget(std::string_view name) {
  return ForgetForTab("", name);
}

Error App::ForgetForTab(std::string_view tab_id, std::string_view name) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return {};
  return ctrl->ForgetMemory(name);
}

Result<std::string> App::SaveDoc(std::string_view path, std::string_view content) {
  return SaveDocForTab("", path, content);
}

Result<std::string> App::SaveDocForTab(std::string_view tab_id, std::string_view path,
                                       std::string_view content) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return std::string();
  return ctrl->SaveDoc(path, content);
}

Result<bool> App::ConfirmAction(const NativeConfirmRequest& req) {
  return desktop::ConfirmAction(window(), req);
}

}  // namespace kestrune::desktop
