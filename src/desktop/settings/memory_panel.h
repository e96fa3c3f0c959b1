// The memory panel of the page and the memories and skills proposed from a tab's
// recent sessions. Every method acts on the controller of the tab named (a blank id:
// the active tab) and answers empty, writing nothing, when that tab has no
// controller; the controller's memory manager serialises the writes and reloads the
// memory after each.
//
//   MemoryPanel panel(registry, {.reconcile_pinned_session = ..., .runtime_session_dir = ...});
//   auto path = panel.RememberForTab(tab_id, "project", "run the linter first");
//   MemorySuggestionsView proposed = panel.MemorySuggestionsForTab(tab_id);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

struct MemorySuggestion;
struct MemorySuggestionsView;
struct MemoryView;
struct SkillSuggestion;
class TabRegistry;
struct WorkspaceTab;

class MemoryPanel {
 public:
  // Where a tab's recent sessions lie, as the App tells it.
  struct Options {
    // Moves the tab onto the binding its pinned session records; the bound path
    // (SessionBindings::ReconcileTabWithPinnedSessionMeta).
    std::function<std::optional<std::string>(WorkspaceTab*)> reconcile_pinned_session;
    // The session directory of the tab's runtime, with the registry's lock held
    // (SessionBindings::TabRuntimeSessionDir).
    std::function<std::string(const WorkspaceTab*)> runtime_session_dir;
  };
  MemoryPanel(TabRegistry& registry, Options options);
  MemoryPanel(const MemoryPanel&) = delete;
  MemoryPanel& operator=(const MemoryPanel&) = delete;

  // The memory panel (memory_panel.cpp). Remember writes to "user" or "local" only for
  // exactly those words, else to the project's document, and gives the document's
  // path.
  MemoryView Memory();
  MemoryView MemoryForTab(std::string_view tab_id);
  Result<std::string> Remember(std::string_view scope, std::string_view note);
  Result<std::string> RememberForTab(std::string_view tab_id, std::string_view scope, std::string_view note);
  Error Forget(std::string_view name);
  Error ForgetForTab(std::string_view tab_id, std::string_view name);
  Result<std::string> SaveDoc(std::string_view path, std::string_view content);
  Result<std::string> SaveDocForTab(std::string_view tab_id, std::string_view path, std::string_view content);

  // Memories and skills proposed from a tab's recent sessions, and accepting a
  // memory or a skill (memory_panel_suggestions.cpp). A skill is written to the store of
  // the tab's workspace whether or not the tab has a controller; the session
  // bindings' methods bind its acceptance.
  MemorySuggestionsView MemorySuggestions();
  MemorySuggestionsView MemorySuggestionsForTab(std::string_view tab_id);
  Result<std::string> AcceptMemorySuggestion(const MemorySuggestion& s);
  Result<std::string> AcceptMemorySuggestionForTab(std::string_view tab_id, const MemorySuggestion& s);
  Result<std::string> AcceptSkillSuggestion(const SkillSuggestion& s);
  Result<std::string> AcceptSkillSuggestionForTab(std::string_view tab_id, const SkillSuggestion& s);

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  TabRegistry& registry_;
  Options options_;
};

}  // namespace kestrune::desktop
