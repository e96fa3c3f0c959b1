// The seven methods of the protected settings section: each takes one request object
// and answers the settings view or the single refusal, a malformed request included.
#include "base/log.h"
#include "desktop/knowledge_protected_settings.h"
#include "desktop/page_bind.h"
#include "desktop/protected_knowledge_desktop.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Any malformed request, its absence included, is the section's single refusal; why
// goes only to the log.
template <class Request>
Error protectedRequestArg(const Json* arg, Request* out) {
  Error err = arg == nullptr || !arg->is_object()
                  ? Error::New("argument 1 must be a protected settings request")
                  : FromJson(*arg, out);
  if (err) {
    log::Warn("desktop: protected settings request refused", {{"err", err}});
    return kErrProtectedKnowledgeUnavailable;
  }
  return {};
}

template <page::RowName name, class Request>
void bindProtectedSettings(shell::Methods& m, ProtectedKnowledgeDesktop* bridge,
                           Result<DesktopProtectedSettingsView> (ProtectedKnowledgeDesktop::*method)(const Request&)) {
  page::Bind<name>(m, [bridge, method](page::Judged<Request, protectedRequestArg<Request>> request) {
    return (bridge->*method)(request.value);
  });
}

}  // namespace

void ProtectedKnowledgeDesktop::AddSettingsMethods(shell::Methods& m) {
  ProtectedKnowledgeDesktop* bridge = this;
  bindProtectedSettings<"KnowledgeCreateProtectedGrant">(m, bridge,
                                                         &ProtectedKnowledgeDesktop::KnowledgeCreateProtectedGrant);
  bindProtectedSettings<"KnowledgeDisableProtectedIndex">(m, bridge,
                                                          &ProtectedKnowledgeDesktop::KnowledgeDisableProtectedIndex);
  bindProtectedSettings<"KnowledgeEnableProtectedIndex">(m, bridge,
                                                         &ProtectedKnowledgeDesktop::KnowledgeEnableProtectedIndex);
  bindProtectedSettings<"KnowledgeProtectedSettings">(m, bridge,
                                                      &ProtectedKnowledgeDesktop::KnowledgeProtectedSettings);
  bindProtectedSettings<"KnowledgeRevokeAllProtectedGrants">(
      m, bridge, &ProtectedKnowledgeDesktop::KnowledgeRevokeAllProtectedGrants);
  bindProtectedSettings<"KnowledgeRevokeProtectedGrant">(m, bridge,
                                                         &ProtectedKnowledgeDesktop::KnowledgeRevokeProtectedGrant);
  bindProtectedSettings<"KnowledgeUpdateProtectedSettings">(
      m, bridge, &ProtectedKnowledgeDesktop::KnowledgeUpdateProtectedSettings);
}

}  // namespace kestrune::desktop
