// The memory panel's methods: the memory of the tab named (a blank id: the active
// tab), notes added to it and forgotten, and the documents it keeps.
#include <utility>

#include "control/session_api.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/memory_view.h"
#include "desktop/tabs/tab_registry.h"

namespace kestrune::desktop {

MemoryPanel::MemoryPanel(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {}

MemoryView MemoryPanel::Memory() {
  return MemoryForTab("");
}

MemoryView MemoryPanel::MemoryForTab(std::string_view tab_id) {
  // The handle returned by the registry lives until the end of this full expression, so the raw
  // pointer stays valid for the whole call. It is null when the tab has no controller, and
  // MemoryViewFor receives it as such.
  return MemoryViewFor(registry_.CtrlByTabID(tab_id).get());
}

Result<std::string> MemoryPanel::Remember(std::string_view scope, std::string_view note) {
  return RememberForTab("", scope, note);
}

Result<std::string> MemoryPanel::RememberForTab(std::string_view tab_id, std::string_view scope,
                                                std::string_view note) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  // A tab without a controller gives a successful result holding an empty path, not an error, so a
  // caller that needs to know whether the note was written must look at the path.
  if (!ctrl) return std::string();
  return ctrl->QuickAdd(RememberScope(scope), note);
}

Error MemoryPanel::Forget(std::string_view name) {
  return ForgetForTab("", name);
}

Error MemoryPanel::ForgetForTab(std::string_view tab_id, std::string_view name) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  // The empty Error reads as success: with no controller there is nothing to forget.
  if (!ctrl) return {};
  return ctrl->ForgetMemory(name);
}

Result<std::string> MemoryPanel::SaveDoc(std::string_view path, std::string_view content) {
  return SaveDocForTab("", path, content);
}

Result<std::string> MemoryPanel::SaveDocForTab(std::string_view tab_id, std::string_view path,
                                               std::string_view content) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  // As in RememberForTab, an empty path means that nothing was saved.
  if (!ctrl) return std::string();
  return ctrl->SaveDoc(path, content);
}

}  // namespace kestrune::desktop
