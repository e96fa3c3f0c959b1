// The page's ways of adding files, folders and web pages to the knowledge, and of
// backing it up, restoring it and migrating the older saved memories.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_sources_backup.h"
#include "desktop/knowledge_sources_file.h"
#include "desktop/knowledge_sources_folder.h"
#include "desktop/knowledge_sources_web.h"
#include "desktop/page_bind.h"

namespace kestrune::desktop {

using methods::StringArg;

namespace {

template <class T>
Result<T> RecordArg(const Json& args, std::string_view what) {
  if (!args.is_array() || args.empty() || !args[0].is_object())
    return Fail(Errorf("argument 1 must be %s", what));
  T request;
  TRY(FromJson(args[0], &request));
  return request;
}

// A blank list may come as null from the page.
Result<std::vector<std::string>> IDsArg(const Json& args) {
  if (args.is_array() && !args.empty() && args[0].is_null()) return std::vector<std::string>{};
  return methods::StringListArg(args, 0);
}

}  // namespace

void App::BindKnowledgeSourceMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  m["KnowledgeCompleteLegacyMigration"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    return Json(TRY(KnowledgeCompleteLegacyMigration(*bridge, TRY(IDsArg(args)))));
  };
  page::Bind<"KnowledgeExportBackup">(m, [bridge]() { return KnowledgeExportBackup(*bridge); });
  if (bridge->capture()) {
    m["KnowledgeImportFiles"] = [bridge](const Context&, const Json& args) -> Result<Json> {
      auto request = TRY(RecordArg<DesktopKnowledgeImportRequest>(args, "a knowledge import request"));
      return Json(TRY(KnowledgeImportFiles(*bridge, request)));
    };
    m["KnowledgeImportFolder"] = [bridge](const Context&, const Json& args) -> Result<Json> {
      auto request = TRY(RecordArg<DesktopKnowledgeImportRequest>(args, "a knowledge import request"));
      return Json(TRY(KnowledgeImportFolder(*bridge, request)));
    };
    m["KnowledgeImportWeb"] = [bridge](const Context&, const Json& args) -> Result<Json> {
      auto request = TRY(RecordArg<DesktopKnowledgeWebImportRequest>(args, "a web knowledge import request"));
      return Json(TRY(KnowledgeImportWeb(*bridge, request)));
    };
  }
  page::Bind<"KnowledgeLegacyInventory">(
      m, [bridge](std::string tab_id) { return KnowledgeLegacyInventory(*bridge, tab_id); });
  page::Bind<"KnowledgeRestoreBackup">(m, [bridge]() { return KnowledgeRestoreBackup(*bridge); });
  page::Bind<"KnowledgeShadowMigrateLegacy">(
      m, [bridge](std::string tab_id) { return KnowledgeShadowMigrateLegacy(*bridge, tab_id); });
}

}  // namespace kestrune::desktop
