// The look before deleting knowledge from the library page: the preview of what
// would go, with nothing committed. The start and the resume of a deletion are
// curation methods (app_methods_knowledge_curation.cpp).
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_deletion.h"

namespace kestrune::desktop {

using methods::StringListArg;

void App::BindKnowledgeDeletionMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  m["KnowledgeDeletionPreview"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    std::vector<std::string> ids = TRY(StringListArg(args, 0));
    return Json(TRY(PreviewKnowledgeDeletion(*service, ids)));
  };
}

}  // namespace kestrune::desktop
