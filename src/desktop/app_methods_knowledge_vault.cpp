// The page's methods of protected tool handles and of the vault's archive export and
// import. The passphrase of a request is wiped once the method has answered.
#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_protected_handles.h"
#include "desktop/knowledge_protected_key.h"

namespace kestrune::desktop {

void App::BindKnowledgeVaultMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  m["KnowledgeIssueProtectedHandle"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    if (!args.is_array() || args.empty() || !args[0].is_object())
      return Fail(Error::New("argument 1 must be a protected handle request"));
    DesktopKnowledgeProtectedHandleRequest request;
    TRY(FromJson(args[0], &request));
    return Json(TRY(bridge->KnowledgeIssueProtectedHandle(request)));
  };
  using ArchiveMethod = Result<DesktopKnowledgeProtectedArchiveResult> (KnowledgeDesktop::*)(
      const DesktopKnowledgeProtectedArchiveRequest&);
  auto archive_method = [bridge](ArchiveMethod method) {
    return [bridge, method](const Context&, const Json& args) -> Result<Json> {
      if (!args.is_array() || args.empty() || !args[0].is_object())
        return Fail(Error::New("argument 1 must be a protected archive request"));
      DesktopKnowledgeProtectedArchiveRequest request;
      Error err = FromJson(args[0], &request);
      auto result = err ? Result<DesktopKnowledgeProtectedArchiveResult>(Fail(err)) : (bridge->*method)(request);
      clearProtectedDesktopBytes(request.passphrase);
      return Json(TRY(std::move(result)));
    };
  };
  m["KnowledgeExportProtected"] = archive_method(&KnowledgeDesktop::KnowledgeExportProtected);
  m["KnowledgeImportProtected"] = archive_method(&KnowledgeDesktop::KnowledgeImportProtected);
}

}  // namespace kestrune::desktop
