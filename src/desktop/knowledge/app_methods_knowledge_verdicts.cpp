/*
 * Forwards one page method to the service's lifecycle change for a single knowledge item, then
 * announces the change.
 */
#include "desktop/knowledge/app_methods_knowledge_verdicts.h"

#include <memory>
#include <string>

#include "desktop/core/page_bind.h"
#include "knowledge/govern/lifecycle.h"

namespace kestrune::desktop {

void BindKnowledgeVerdictMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  // A null bridge binds nothing; otherwise both lambdas keep the raw pointer, so the bridge must
  // outlive them.
  if (bridge == nullptr) return;
  page::BindOpened<"KnowledgeSetLifecycle">(
      m, [bridge] { return bridge->OrvelKnowledge(); },
      [bridge](std::shared_ptr<knowledge::Service> service, std::string id,
               std::string state) -> Result<knowledge::KnowledgeItem> {
        // TRY returns a refusal from here, so the event below is never raised for it.
        knowledge::KnowledgeItem item =
            TRY(knowledge::govern::SetKnowledgeLifecycle(bridge->BootContext(), *service, id, state));
        bridge->EmitKnowledgeChanged("lifecycle", id);
        return item;
      });
}

}  // namespace kestrune::desktop
