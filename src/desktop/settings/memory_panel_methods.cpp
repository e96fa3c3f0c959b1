// The memory panel's and memory suggestions' methods as the page calls them.
#include "desktop/core/page_bind.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/memory_suggestions.h"
#include "desktop/settings/memory_view.h"

namespace kestrune::desktop {

// Each handler captures this panel by pointer, so the panel must outlive the handlers held in m.
// The quoted names are what the page calls, so renaming a C++ method must leave them alone.
void MemoryPanel::AddMethods(shell::Methods& m) {
  page::Bind<"Memory">(m, [this]() { return Memory(); });
  // Handlers take their strings by value, which keeps the string views passed on valid for the
  // length of the call.
  page::Bind<"MemoryForTab">(m, [this](std::string tab_id) { return MemoryForTab(tab_id); });
  page::Bind<"Remember">(m, [this](std::string scope, std::string note) { return Remember(scope, note); });
  // The parameters share one type, so a swapped pair would still compile; keep the order of the
  // method called.
  page::Bind<"RememberForTab">(m, [this](std::string tab_id, std::string scope, std::string note) {
    return RememberForTab(tab_id, scope, note);
  });
  page::Bind<"Forget">(m, [this](std::string name) { return Forget(name); });
  page::Bind<"ForgetForTab">(
      m, [this](std::string tab_id, std::string name) { return ForgetForTab(tab_id, name); });
  page::Bind<"SaveDoc">(m, [this](std::string path, std::string content) { return SaveDoc(path, content); });
  page::Bind<"SaveDocForTab">(m, [this](std::string tab_id, std::string path, std::string content) {
    return SaveDocForTab(tab_id, path, content);
  });
  page::Bind<"MemorySuggestions">(m, [this]() { return MemorySuggestions(); });
  page::Bind<"MemorySuggestionsForTab">(
      m, [this](std::string tab_id) { return MemorySuggestionsForTab(tab_id); });
  // Only memories are accepted through this list; the two AcceptSkillSuggestion methods are not
  // added here.
  page::Bind<"AcceptMemorySuggestion">(m, [this](MemorySuggestion s) { return AcceptMemorySuggestion(s); });
  page::Bind<"AcceptMemorySuggestionForTab">(
      m, [this](std::string tab_id, MemorySuggestion s) { return AcceptMemorySuggestionForTab(tab_id, s); });
}

}  // namespace kestrune::desktop
