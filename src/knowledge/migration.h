// The move of the older saved memories (memory::Store's Markdown files) into the
// knowledge base, in three steps the user drives: an inventory that marks what was
// already carried over, a shadow migration that writes each memory as draft
// knowledge with a journal and checks the written bytes, and, once the user
// confirms, one commit that activates the drafts and compiles them into the wiki.
//
//   auto items = TRY(service.InventoryLegacyMemory(project_dir, global_dir));
//   auto shadow = TRY(service.ShadowMigrateLegacy(ctx, project_dir, global_dir, project_id));
//   std::vector<std::string> ids = IDsOf(shadow.journals);
//   auto done = TRY(service.CompleteLegacyMigration(ctx, ids));
//
// The memory files are only read. A memory is known by its content: a journal that
// reached "reconcile" or "complete" marks that content as carried over, and any
// earlier stop (a crash after the shadow commit, a failed check) leaves the memory
// to be taken up again by the next run under the next attempt number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

struct LegacyInventoryItem {
  std::string name;
  std::string title;
  std::string description;
  std::string type;
  std::string path;          // the memory file as the memory store resolves it
  std::string content_hash;  // hashBytes of legacyContent
  bool already_seen = false;

  bool operator==(const LegacyInventoryItem&) const = default;
};

struct LegacyMigrationResult {
  std::vector<LegacyInventoryItem> inventory;  // as taken at the start
  std::vector<MigrationJournal> journals;      // reconciled by this run, in order
  int64_t imported = 0;
  int64_t skipped = 0;  // inventory items already seen
};

void to_json(Json& j, const LegacyInventoryItem& v);
void to_json(Json& j, const LegacyMigrationResult& v);

// What a memory contributes as knowledge: its trimmed description and body (blank
// parts left out) joined by a blank line; when both are blank, its trimmed title,
// else its trimmed name. The type does not enter it.
std::string legacyContent(std::string_view name, std::string_view title, std::string_view description,
                          std::string_view type, std::string_view body);

}  // namespace kestrune::knowledge
