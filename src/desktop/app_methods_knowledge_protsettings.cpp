// The seven methods of the protected settings section: each takes one request object
// and answers the settings view or the single refusal, a malformed request included.
#include "base/log.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_protected_settings.h"
#include "desktop/page_bind.h"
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
void bindProtectedSettings(shell::Methods& m, KnowledgeDesktop* bridge,
                           Result<DesktopProtectedSettingsView> (KnowledgeDesktop::*method)(const Request&)) {
  page::Bind<name>(m, [bridge, method](page::Judged<Request, protectedRequestArg<Request>> request) {
    return (bridge->*method)(request.value);
  });
}

}  // namespace

void KnowledgeDesktop::BindKnowledgeProtectedSettingsMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  bindProtectedSettings<"KnowledgeCreateProtectedGrant">(m, bridge,
                                                         &KnowledgeDesktop::KnowledgeCreateProtectedGrant);
  bindProtectedSettings<"KnowledgeDisableProtectedIndex">(m, bridge,
                                                          &KnowledgeDesktop::KnowledgeDisableProtectedIndex);
  bindProtectedSettings<"KnowledgeEnableProtectedIndex">(m, bridge,
                                                         &KnowledgeDesktop::KnowledgeEnableProtectedIndex);
  bindProtectedSettings<"KnowledgeProtectedSettings">(m, bridge,
                                                      &KnowledgeDesktop::KnowledgeProtectedSettings);
  bindProtectedSettings<"KnowledgeRevokeAllProtectedGrants">(
      m, bridge, &KnowledgeDesktop::KnowledgeRevokeAllProtectedGrants);
  bindProtectedSettings<"KnowledgeRevokeProtectedGrant">(m, bridge,
                                                         &KnowledgeDesktop::KnowledgeRevokeProtectedGrant);
  bindProtectedSettings<"KnowledgeUpdateProtectedSettings">(
      m, bridge, &KnowledgeDesktop::KnowledgeUpdateProtectedSettings);
}

}  // namespace kestrune::desktop
