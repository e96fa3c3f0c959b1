// Knowledge backups and the legacy memory migration from the desktop. A backup is the
// service's self-checking bundle written whole and private into a file the person
// chose, and restored only from a file that decodes strictly (no undeclared key, one
// value); object values travel as their exact bytes, so their hashes still check.
// The legacy memories of a tab are the saved-memory folders of its workspace and
// of the user, migrated in the person's own steps.
//
//   std::string path = TRY(KnowledgeExportBackup(bridge));   // "" when cancelled
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/knowledge/knowledge_app.h"
#include "knowledge/bundle.h"
#include "knowledge/migration.h"

namespace kestrune::desktop {

// The bundle as the file holds it: two blanks per level, strings byte for byte.
std::string IndentKnowledgeBackupJSON(std::string_view compact);
// The bundle's file: the encoding indented, with each value that the store holds in
// a form of its own (spacing, escapes) written exactly so, as its hash needs.
Result<std::string> EncodeKnowledgeBackup(knowledge::KnowledgeBundle bundle);
// "read Kestrune knowledge backup: %w" for anything but exactly one bundle whose keys,
// and those of its objects, are all declared. Each value keeps its bytes as the file
// holds them, so a hash over exactly those still checks.
Error DecodeKnowledgeBackup(std::string_view text, knowledge::KnowledgeBundle* out);

Result<std::string> KnowledgeExportBackup(KnowledgeDesktop& bridge);
Error KnowledgeExportBackupToPath(KnowledgeDesktop& bridge, std::string_view path);
Result<knowledge::KnowledgeBundleImportResult> KnowledgeRestoreBackup(KnowledgeDesktop& bridge);
Result<knowledge::KnowledgeBundleImportResult> KnowledgeRestoreBackupFromPath(KnowledgeDesktop& bridge,
                                                                              std::string_view path);

struct LegacyMemoryForKnowledge {
  std::shared_ptr<knowledge::Service> service;
  std::string project_dir;
  std::string global_dir;
  std::string project_id;
};
// The tab's (blank id: the active tab's) legacy memory folders and project.
Result<LegacyMemoryForKnowledge> LegacyMemoryFor(KnowledgeDesktop& bridge, std::string_view tab_id);

Result<std::vector<knowledge::LegacyInventoryItem>> KnowledgeLegacyInventory(KnowledgeDesktop& bridge,
                                                                            std::string_view tab_id);
Result<knowledge::LegacyMigrationResult> KnowledgeShadowMigrateLegacy(KnowledgeDesktop& bridge,
                                                                     std::string_view tab_id);
Result<std::vector<knowledge::MigrationJournal>> KnowledgeCompleteLegacyMigration(
    KnowledgeDesktop& bridge, const std::vector<std::string>& journal_ids);

}  // namespace kestrune::desktop
