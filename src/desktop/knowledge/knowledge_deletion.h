// What the library shows before a person confirms a deletion: every object the
// deletion would remove (the chosen ones and all that exists only because of them)
// and the ones that stay but are rewritten to stop quoting it, each with its type
// and the words a person knows it by. Nothing is committed.
//
//   DeletionPreview p = TRY(PreviewKnowledgeDeletion(service, {"src-1"}));
//   // p.removed: the source, its snapshots, spans, items that rest only on it, ...
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "knowledge/service.h"

namespace kestrune::desktop {

struct DeletionPreviewObject {
  std::string id;
  std::string type;
  // Its title, name or value as stored; empty for an object another deletion
  // already hides, whose words the page may no longer show.
  std::string title;
  bool hidden = false;

  bool operator==(const DeletionPreviewObject&) const = default;
};

struct DeletionPreview {
  std::vector<std::string> targets;
  std::vector<DeletionPreviewObject> removed;    // in the closure's id order
  std::vector<DeletionPreviewObject> rewritten;  // survivors, in the closure's upsert order

  bool operator==(const DeletionPreview&) const = default;
};
void to_json(Json& j, const DeletionPreviewObject& v);
Error FromJson(const Json& j, DeletionPreviewObject* out);
void to_json(Json& j, const DeletionPreview& v);
Error FromJson(const Json& j, DeletionPreview* out);

// The closure of ids as StartDeletion would compute it now, refused as it would be.
Result<DeletionPreview> PreviewKnowledgeDeletion(knowledge::Service& service,
                                                 std::span<const std::string> ids);

}  // namespace kestrune::desktop
