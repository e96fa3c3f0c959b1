/*
 * Turns the closure of a deletion into two lists for display: objects that go and objects that are
 * rewritten, each entry with words taken from the record's own JSON. The blocked ids are read
 * once, after the closure, and decide in both lists whose words are left out. The field tables
 * give both structs their JSON form. An error from the closure, the blocked set or a lookup ends
 * the call, except for an object that is no longer found.
 */
#include "desktop/knowledge/knowledge_deletion.h"

#include <unordered_set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/helpers.h"

namespace kestrune::desktop {

// An empty title and a false hidden are left out of the JSON, so a hidden object carries hidden
// and no title key.
constexpr auto kDeletionPreviewObjectFields = json::Fields(
    json::Field{"id", &DeletionPreviewObject::id}, json::Field{"type", &DeletionPreviewObject::type},
    json::Field{"title", &DeletionPreviewObject::title, json::Omit::kEmpty},
    json::Field{"hidden", &DeletionPreviewObject::hidden, json::Omit::kZero});
KESTRUNE_JSON_RECORD(DeletionPreviewObject, kDeletionPreviewObjectFields, "DeletionPreviewObject")
KESTRUNE_WIRE_RECORD(DeletionPreviewObject, kDeletionPreviewObjectFields, "DeletionPreviewObject");

constexpr auto kDeletionPreviewFields = json::Fields(json::Field{"targets", &DeletionPreview::targets},
                                                     json::Field{"removed", &DeletionPreview::removed},
                                                     json::Field{"rewritten", &DeletionPreview::rewritten});
KESTRUNE_JSON_RECORD(DeletionPreview, kDeletionPreviewFields, "DeletionPreview")
KESTRUNE_WIRE_RECORD(DeletionPreview, kDeletionPreviewFields, "DeletionPreview");

namespace {

// The first of the fields a person knows a record by; a record that is not an
// object of text fields gives none.
std::string wordsOf(std::string_view payload) {
  Json j = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "";
  // The order decides: a blank or non-text field is passed over, so a blank title with the name
  // "Tides" gives "Tides". The words come back as stored, untrimmed.
  for (const char* key : {"title", "name", "canonical", "statement", "value", "query", "reason", "kind"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !strings::TrimSpace(it->get<std::string>()).empty())
      return it->get<std::string>();
  }
  return "";
}

}  // namespace

Result<DeletionPreview> PreviewKnowledgeDeletion(knowledge::Service& service,
                                                 std::span<const std::string> ids) {
  knowledge::govern::DeletionClosure closure = TRY(knowledge::govern::PreviewDeletion(service, ids));
  const std::unordered_set<std::string> blocked = TRY(service.blockedObjectIDs());
  DeletionPreview preview;
  // The ids as asked for, cleaned: " src-del " and "src-del" become the one target "src-del".
  preview.targets = knowledge::uniqueStrings(ids);
  for (const std::string& id : closure.ids) {
    auto obj = knowledge::govern::resolveObject(service.store(), id);
    if (!obj) {
      if (knowledge::isNotFound(obj.error())) continue;  // gone since the closure was read
      return Fail(obj.error());
    }
    const bool hidden = blocked.contains(id);
    preview.removed.push_back(
        {.id = id, .type = obj->type, .title = hidden ? "" : wordsOf(obj->value), .hidden = hidden});
  }
  // A new wiki revision is how a rewritten page says what it now is; the page itself
  // is listed.
  for (const knowledge::Mutation& m : closure.upserts) {
    if (m.type == "wiki_revision") continue;
    preview.rewritten.push_back(
        {.id = m.id, .type = m.type, .title = wordsOf(m.value), .hidden = blocked.contains(m.id)});
    // The entry is built with its words first, so they are cleared here to keep the rule that
    // removed follows.
    if (preview.rewritten.back().hidden) preview.rewritten.back().title.clear();
  }
  return preview;
}

}  // namespace kestrune::desktop
