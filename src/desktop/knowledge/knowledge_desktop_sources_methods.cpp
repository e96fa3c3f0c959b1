// The page's ways of adding files, folders and web pages to the knowledge, and of
// backing it up, restoring it and migrating the older saved memories.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_sources_backup.h"
#include "desktop/knowledge/knowledge_sources_file.h"
#include "desktop/knowledge/knowledge_sources_folder.h"
#include "desktop/knowledge/knowledge_sources_web.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// A blank list may come as null from the page; anything else but a list of texts is
// refused as the row's own check refuses it.
Error idsArg(const Json* arg, std::vector<std::string>* out) {
  if (arg != nullptr && arg->is_null()) return {};
  if (arg == nullptr || !arg->is_array()) return i18n::SayError(i18n::text::kErrArgTextsFmt, 1);
  for (const Json& v : *arg) {
    if (!v.is_string()) return i18n::SayError(i18n::text::kErrArgTextsFmt, 1);
    out->push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

void KnowledgeDesktop::BindKnowledgeSourceMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  page::Bind<"KnowledgeCompleteLegacyMigration">(
      m, [bridge](page::Judged<std::vector<std::string>, idsArg> ids) -> Result<Json> {
        return Json(TRY(KnowledgeCompleteLegacyMigration(*bridge, ids.value)));
      });
  page::Bind<"KnowledgeExportBackup">(m, [bridge]() { return KnowledgeExportBackup(*bridge); });
  if (bridge->capture()) {
    page::Bind<"KnowledgeImportFiles">(m, [bridge](DesktopKnowledgeImportRequest request) -> Result<Json> {
      return Json(TRY(KnowledgeImportFiles(*bridge, request)));
    });
    page::Bind<"KnowledgeImportFolder">(m, [bridge](DesktopKnowledgeImportRequest request) -> Result<Json> {
      return Json(TRY(KnowledgeImportFolder(*bridge, request)));
    });
    page::Bind<"KnowledgeImportWeb">(m, [bridge](DesktopKnowledgeWebImportRequest request) -> Result<Json> {
      return Json(TRY(KnowledgeImportWeb(*bridge, request)));
    });
  }
  page::Bind<"KnowledgeLegacyInventory">(
      m, [bridge](std::string tab_id) { return KnowledgeLegacyInventory(*bridge, tab_id); });
  page::Bind<"KnowledgeRestoreBackup">(m, [bridge]() { return KnowledgeRestoreBackup(*bridge); });
  page::Bind<"KnowledgeShadowMigrateLegacy">(
      m, [bridge](std::string tab_id) { return KnowledgeShadowMigrateLegacy(*bridge, tab_id); });
}

}  // namespace kestrune::desktop
