// Deleting knowledge from the library page, in the person's two actions and one look
// before them: the preview of what would go (nothing committed), the start, which
// hides the whole closure at once behind a barrier, and the resume, which drives the
// job through purge, compaction, projection and files to its verification and is
// also how an unfinished job is taken up again. The service's results and errors
// pass through unchanged; a start announces "deletion_barrier" and every successful
// resume "deletion_verified", whatever phase the job reached.
#include <string>

#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_deletion.h"
#include "knowledge/govern/deletion_jobs.h"

namespace kestrune::desktop {

using methods::StringArg;
using methods::StringListArg;

void App::BindKnowledgeDeletionMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  m["KnowledgeDeletionPreview"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    std::vector<std::string> ids = TRY(StringListArg(args, 0));
    return Json(TRY(PreviewKnowledgeDeletion(*service, ids)));
  };
  m["KnowledgeResumeDeletion"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    std::string job_id = TRY(StringArg(args, 0));
    knowledge::DeletionJob job =
        TRY(knowledge::govern::ResumeDeletion(bridge->BootContext(), *service, job_id));
    bridge->EmitKnowledgeChanged("deletion_verified", job_id);
    return Json(job);
  };
  m["KnowledgeStartDeletion"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    std::vector<std::string> ids = TRY(StringListArg(args, 0));
    knowledge::DeletionJob job = TRY(knowledge::govern::StartDeletion(bridge->BootContext(), *service, ids));
    bridge->EmitKnowledgeChanged("deletion_barrier", job.id);
    return Json(job);
  };
}

}  // namespace kestrune::desktop
