// The page's methods of the prompt history and the acceptance of a skill suggestion
// (the memory panel binds the suggestions themselves, the session history the
// session lists).
#include "desktop/core/page_bind.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/settings/memory_suggestions.h"
#include "desktop/tabs/session_bindings.h"
#include "event/event.h"

namespace kestrune::desktop {
void SessionBindings::AddMethods(shell::Methods& m) {
  // No argument at all is the newest page.
  page::Bind<"ScanPromptHistory">(
      m, [this](std::string request) { return options_.prompt_history().Scan(request); });
  page::Bind<"AcceptSkillSuggestion">(
      m, [this](SkillSuggestion s) { return options_.memory().AcceptSkillSuggestion(s); });
  page::Bind<"AcceptSkillSuggestionForTab">(m, [this](std::string tab_id, SkillSuggestion s) {
    return options_.memory().AcceptSkillSuggestionForTab(tab_id, s);
  });
}

}  // namespace kestrune::desktop
