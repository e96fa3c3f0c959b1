// The seven methods of the protected settings section: each takes one request object
// and answers the settings view or the single refusal, a malformed request included.
#include "base/log.h"
#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_protected_settings.h"

namespace kestrune::desktop {

namespace {

template <class Request>
Result<Request> ProtectedRequestArg(const Json& args) {
  Request request;
  Error err = !args.is_array() || args.empty() || !args[0].is_object()
                  ? Error::New("argument 1 must be a protected settings request")
                  : FromJson(args[0], &request);
  if (err) {
    log::Warn("desktop: protected settings request refused", {{"err", err}});
    return Fail(kErrProtectedKnowledgeUnavailable);
  }
  return request;
}

template <class Request>
shell::Method ProtectedSettingsMethod(
    KnowledgeDesktop* bridge,
    Result<DesktopProtectedSettingsView> (KnowledgeDesktop::*method)(const Request&)) {
  return [bridge, method](const Context&, const Json& args) -> Result<Json> {
    return Json(TRY((bridge->*method)(TRY(ProtectedRequestArg<Request>(args)))));
  };
}

}  // namespace

void App::BindKnowledgeProtectedSettingsMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  m["KnowledgeCreateProtectedGrant"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeCreateProtectedGrant);
  m["KnowledgeDisableProtectedIndex"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeDisableProtectedIndex);
  m["KnowledgeEnableProtectedIndex"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeEnableProtectedIndex);
  m["KnowledgeProtectedSettings"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeProtectedSettings);
  m["KnowledgeRevokeAllProtectedGrants"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeRevokeAllProtectedGrants);
  m["KnowledgeRevokeProtectedGrant"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeRevokeProtectedGrant);
  m["KnowledgeUpdateProtectedSettings"] =
      ProtectedSettingsMethod(bridge, &KnowledgeDesktop::KnowledgeUpdateProtectedSettings);
}

}  // namespace kestrune::desktop
