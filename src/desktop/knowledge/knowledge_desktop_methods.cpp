// The knowledge methods for the page: each opens the knowledge service first and
// returns the service's result, with the library's fixed stored texts in the
// interface's language, or its error unchanged.
#include "desktop/core/app_method_args.h"
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/app_methods_knowledge_curation.h"
#include "desktop/knowledge/app_methods_knowledge_verdicts.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_capture.h"
#include "desktop/knowledge/knowledge_shown.h"
#include "desktop/knowledge/knowledge_workbench.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"
#include "knowledge/protected.h"

namespace kestrune::desktop {

namespace {

// A capture's refusals the page acts on, marked by their kind (its words are the
// library's): the text holds a secret the library may not keep, so the page offers the
// protected save; protected knowledge is not available here.
Error MarkedCaptureRefusal(Error err) {
  if (err.Is(knowledge::kErrProtectedAccessDenied)) return shell::WithReplyKind(std::move(err), kHoldsSecretReply);
  if (err.Is(knowledge::kErrProtectedVaultUnavailable))
    return shell::WithReplyKind(std::move(err), kProtectedUnavailableReply);
  return err;
}

Result<Json> MarkedCapture(Result<knowledge::capture::CaptureResult> captured) {
  if (!captured) return Fail(MarkedCaptureRefusal(captured.error()));
  return Json(*captured);
}

}  // namespace

void KnowledgeDesktop::AddMethods(shell::Methods& bound) {
  KnowledgeDesktop* bridge = this;
  shell::Methods m;
  BindKnowledgeCurationMethods(m, bridge);
  BindKnowledgeDeletionMethods(m);
  BindKnowledgeSearchMethods(m);
  BindKnowledgeOrganiseMethods(m);
  BindKnowledgeVerdictMethods(m, bridge);
  // The protected methods carry secret values, which are not copied on the way: they
  // hold none of the library's stored texts.
  protected_knowledge_->AddVaultMethods(bound);
  protected_knowledge_->AddItemMethods(bound);
  // Bound only where the program has a capture pipeline.
  if (bridge->capture()) {
    page::Bind<"KnowledgeCaptureConversation">(
        m, [bridge](DesktopKnowledgeCaptureRequest request) -> Result<Json> {
          return MarkedCapture(KnowledgeCaptureConversation(*bridge, request));
        });
    page::Bind<"KnowledgeCaptureMessage">(m,
                                          [bridge](DesktopKnowledgeCaptureRequest request) -> Result<Json> {
                                            return MarkedCapture(KnowledgeCaptureMessage(*bridge, request));
                                          });
  }
  page::Bind<"KnowledgeConfirmProtectedAction">(m, [bridge](DesktopKnowledgeProtectedActionRequest request) {
    return bridge->protected_knowledge().KnowledgeConfirmProtectedAction(request);
  });
  page::Bind<"KnowledgeConversationState">(m, [bridge](std::string tab, std::string session_path) {
    return KnowledgeConversationState(*bridge, tab, session_path);
  });
  page::Bind<"KnowledgeOverview">(m, [bridge]() -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    return knowledge::ToJson(TRY(service->Overview()));
  });
  protected_knowledge_->settings().AddMethods(bound);
  page::Bind<"KnowledgeRetryProtectedInitialization">(
      m, [bridge](DesktopKnowledgeProtectedCapabilityRequest request) {
        return bridge->protected_knowledge().KnowledgeRetryProtectedInitialization(request);
      });
  page::Bind<"KnowledgeStartNewProtectedVault">(
      m, [bridge](DesktopKnowledgeProtectedCapabilityRequest request) {
        return bridge->protected_knowledge().KnowledgeStartNewProtectedVault(request);
      });
  page::Bind<"KnowledgeProtectedVaultState">(
      m, [bridge]() -> Result<std::string> { return bridge->protected_knowledge().KnowledgeProtectedVaultState(); });
  page::Bind<"KnowledgeSetConversationSync">(
      m, [bridge](std::string source_id, bool enabled) -> Result<Json> {
        return methods::Done(KnowledgeSetConversationSync(*bridge, source_id, enabled));
      });
  BindKnowledgeSourceMethods(m);
  page::Bind<"KnowledgeProjectFolders">(m, [bridge]() -> Result<Json> {
    Json out = Json::array();
    for (const auto& [id, root] : TRY(bridge->ProjectFolders()))
      out.push_back(Json{{"projectId", id}, {"folder", root}});
    return out;
  });
  page::Bind<"KnowledgeWorkbench">(m, [bridge]() -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto backfill = [bridge](const Context& ctx, knowledge::Service& s) { return bridge->Backfill(ctx, s); };
    return ToJson(TRY(LoadKnowledgeWorkbench(bridge->BootContext(), *service, backfill)));
  });
  for (auto& [name, method] : m) bound.insert_or_assign(name, ShowingStoredKnowledgeTexts(std::move(method)));
}

}  // namespace kestrune::desktop
