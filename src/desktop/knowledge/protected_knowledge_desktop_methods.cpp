// The page's methods for protected items and for sending text that holds a secret:
// each takes one request object and answers with the bridge's result or its one
// refusal text, never saying why.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"

namespace kestrune::desktop {

// The handlers keep raw pointers to this bridge and to the object sensitive_submissions_ owns, so
// both must outlive the method table; nothing in a handler checks for that.
void ProtectedKnowledgeDesktop::AddItemMethods(shell::Methods& m) {
  ProtectedKnowledgeDesktop* bridge = this;
  SensitiveSubmissions* sensitive = sensitive_submissions_.get();
  page::Bind<"KnowledgeAuthorizeSensitiveSubmission">(
      m, [sensitive](DesktopSensitiveSubmissionAuthorizationRequest request) {
        return sensitive->KnowledgeAuthorizeSensitiveSubmission(request);
      });
  page::Bind<"KnowledgeCopyProtected">(m, [bridge](DesktopKnowledgeProtectedIDRequest request) {
    return bridge->KnowledgeCopyProtected(request);
  });
  page::Bind<"KnowledgeDeleteProtected">(m, [bridge](DesktopKnowledgeProtectedIDRequest request) {
    return bridge->KnowledgeDeleteProtected(request);
  });
  // Search and audit convert to Json here, as their vault records must pass through the page
  // views; TRY returns a refusal before any conversion. The other handlers return records that
  // have a to_json of their own.
  page::Bind<"KnowledgeProtectedAudit">(
      m, [bridge](DesktopKnowledgeProtectedCapabilityRequest request) -> Result<Json> {
        return ProtectedAccessEventsJson(TRY(bridge->KnowledgeProtectedAudit(request)));
      });
  page::Bind<"KnowledgeRevealProtected">(m, [bridge](DesktopKnowledgeProtectedIDRequest request) {
    return bridge->KnowledgeRevealProtected(request);
  });
  // Moved, not copied, because the request holds the secret in clear and a copy would leave one
  // more buffer that the method's wipes do not reach.
  page::Bind<"KnowledgeSaveProtected">(m, [bridge](DesktopKnowledgeSaveProtectedRequest request) {
    return bridge->KnowledgeSaveProtected(std::move(request));
  });
  page::Bind<"KnowledgeSearchProtected">(
      m, [bridge](DesktopKnowledgeProtectedSearchRequest request) -> Result<Json> {
        return ProtectedItemsJson(TRY(bridge->KnowledgeSearchProtected(request)));
      });
  // Takes the tab as a bare string, not a request record.
  page::Bind<"KnowledgeSensitiveSubmissionTarget">(
      m, [sensitive](std::string tab) { return sensitive->KnowledgeSensitiveSubmissionTarget(tab); });
}

}  // namespace kestrune::desktop
