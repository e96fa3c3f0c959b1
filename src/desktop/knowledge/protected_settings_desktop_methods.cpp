// The seven methods of the protected settings section: each takes one request object
// and answers the settings view or the single refusal, a malformed request included.
#include "base/log.h"
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_protected_settings.h"
#include "desktop/knowledge/protected_settings_desktop.h"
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
void bindProtectedSettings(
    shell::Methods& m, ProtectedSettingsDesktop* bridge,
    Result<DesktopProtectedSettingsView> (ProtectedSettingsDesktop::*method)(const Request&)) {
  page::Bind<name>(m, [bridge, method](page::Judged<Request, protectedRequestArg<Request>> request) {
    return (bridge->*method)(request.value);
  });
}

}  // namespace

void ProtectedSettingsDesktop::AddMethods(shell::Methods& m) {
  ProtectedSettingsDesktop* bridge = this;
  bindProtectedSettings<"KnowledgeCreateProtectedGrant">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeCreateProtectedGrant);
  bindProtectedSettings<"KnowledgeDisableProtectedIndex">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeDisableProtectedIndex);
  bindProtectedSettings<"KnowledgeEnableProtectedIndex">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeEnableProtectedIndex);
  bindProtectedSettings<"KnowledgeProtectedSettings">(m, bridge,
                                                      &ProtectedSettingsDesktop::KnowledgeProtectedSettings);
  bindProtectedSettings<"KnowledgeRevokeAllProtectedGrants">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeRevokeAllProtectedGrants);
  bindProtectedSettings<"KnowledgeRevokeProtectedGrant">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeRevokeProtectedGrant);
  bindProtectedSettings<"KnowledgeUpdateProtectedSettings">(
      m, bridge, &ProtectedSettingsDesktop::KnowledgeUpdateProtectedSettings);
}

}  // namespace kestrune::desktop
