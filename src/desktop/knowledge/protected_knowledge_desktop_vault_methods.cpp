// The page's methods of protected tool handles and of the vault's archive export and
// import. The passphrase of a request is wiped once the method has answered.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_protected_handles.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "desktop/knowledge/protected_knowledge_desktop.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

using VaultArchiveMethod = Result<DesktopKnowledgeProtectedArchiveResult> (ProtectedArchiveDesktop::*)(
    const DesktopKnowledgeProtectedArchiveRequest&);

// The request is decoded here, into the one record that is wiped, rather than moved
// through the binding's copies of it: a refused one is wiped as far as it was read.
Result<DesktopKnowledgeProtectedArchiveResult> archiveCall(ProtectedArchiveDesktop* archive,
                                                           VaultArchiveMethod method, const Json& arg) {
  DesktopKnowledgeProtectedArchiveRequest request;
  Error err = FromJson(arg, &request);
  auto result = err ? Result<DesktopKnowledgeProtectedArchiveResult>(Fail(err)) : (archive->*method)(request);
  clearProtectedDesktopBytes(request.passphrase);
  return result;
}

}  // namespace

void ProtectedKnowledgeDesktop::AddVaultMethods(shell::Methods& m) {
  ProtectedKnowledgeDesktop* bridge = this;
  ProtectedArchiveDesktop* archive = archive_.get();
  page::Bind<"KnowledgeIssueProtectedHandle">(m, [bridge](DesktopKnowledgeProtectedHandleRequest request) {
    return bridge->KnowledgeIssueProtectedHandle(request);
  });
  page::Bind<"KnowledgeExportProtected">(m, [archive](const Json& request) {
    return archiveCall(archive, &ProtectedArchiveDesktop::KnowledgeExportProtected, request);
  });
  page::Bind<"KnowledgeImportProtected">(m, [archive](const Json& request) {
    return archiveCall(archive, &ProtectedArchiveDesktop::KnowledgeImportProtected, request);
  });
}

}  // namespace kestrune::desktop
