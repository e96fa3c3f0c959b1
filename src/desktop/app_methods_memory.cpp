// The memory panel's, memory suggestions' and onboarding methods as the page calls
// them.
#include "desktop/core/page_bind.h"
#include "desktop/memory_panel.h"
#include "desktop/memory_suggestions.h"
#include "desktop/memory_view.h"
#include "desktop/onboarding.h"

namespace kestrune::desktop {

void MemoryPanel::AddMethods(shell::Methods& m) {
  page::Bind<"Memory">(m, [this]() { return Memory(); });
  page::Bind<"MemoryForTab">(m, [this](std::string tab_id) { return MemoryForTab(tab_id); });
  page::Bind<"Remember">(m, [this](std::string scope, std::string note) { return Remember(scope, note); });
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
  page::Bind<"AcceptMemorySuggestion">(m, [this](MemorySuggestion s) { return AcceptMemorySuggestion(s); });
  page::Bind<"AcceptMemorySuggestionForTab">(
      m, [this](std::string tab_id, MemorySuggestion s) { return AcceptMemorySuggestionForTab(tab_id, s); });
}

void Onboarding::AddMethods(shell::Methods& m) {
  page::Bind<"NeedsOnboarding">(m, [this]() -> Result<Json> { return NeedsOnboarding(); });
  page::Bind<"ConnectKey">(m, [this](std::string api_key) { return ConnectKey(api_key); });
  page::Bind<"ConnectProvider">(
      m, [this](std::string name, std::string base_url, std::string model, std::string api_key) {
        return ConnectProvider(name, base_url, model, api_key);
      });
}

}  // namespace kestrune::desktop
