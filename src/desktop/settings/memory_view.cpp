/*
 * Gathers what the memory panel shows and writes it as JSON. MemoryViewFor takes the set from a
 * session's controller and hands it to MemoryViewOf, which copies the documents from the loaded
 * set but asks the set's store for facts and archives on each call. The field tables decide the
 * JSON names and which empty values are left out, and the to_json overloads apply them.
 * RememberScope separately reduces a scope name to one of the three known ones.
 */
#include "desktop/settings/memory_view.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/timeutil.h"
#include "control/session_api.h"
#include "memory/docs.h"
#include "memory/store.h"

namespace kestrune::desktop {
namespace {

// The values are placed by position and are all text, so a changed member order in MemoryFact
// could mix them up without a compile error.
MemoryFact FactOf(const memory::Memory& m) {
  return {m.name, m.title, m.description, m.type, m.body};
}

}  // namespace

namespace {

using json::Field;
using json::Omit;

constexpr auto kDocFields = json::Fields(Field{"path", &MemoryDoc::path}, Field{"scope", &MemoryDoc::scope},
                                         Field{"body", &MemoryDoc::body});

// An empty title is left out of the JSON, while the other fields are written even when empty.
constexpr auto kFactFields =
    json::Fields(Field{"name", &MemoryFact::name}, Field{"description", &MemoryFact::description},
                 Field{"type", &MemoryFact::type}, Field{"body", &MemoryFact::body},
                 Field{"title", &MemoryFact::title, Omit::kEmpty});

// An archive is a fact with where it went and when.
constexpr auto kArchiveFields =
    std::tuple_cat(kFactFields, json::Fields(Field{"path", &MemoryArchive::path},
                                             Field{"archivedAt", &MemoryArchive::archived_at, Omit::kEmpty}));

constexpr auto kScopeFields =
    json::Fields(Field{"scope", &MemoryScope::scope}, Field{"path", &MemoryScope::path});

// The lists are always arrays.
constexpr auto kMemoryViewFields =
    json::Fields(Field{"docs", &MemoryView::docs}, Field{"facts", &MemoryView::facts},
                 Field{"archives", &MemoryView::archives}, Field{"scopes", &MemoryView::scopes},
                 Field{"storeDir", &MemoryView::store_dir}, Field{"available", &MemoryView::available},
                 Field{"storeGlobalDir", &MemoryView::store_global_dir, Omit::kEmpty});

}  // namespace

KESTRUNE_WIRE_RECORD(MemoryDoc, kDocFields, "MemoryDoc");
KESTRUNE_WIRE_RECORD(MemoryFact, kFactFields, "MemoryFact");
KESTRUNE_WIRE_RECORD(MemoryArchive, kArchiveFields, "MemoryArchive");
KESTRUNE_WIRE_RECORD(MemoryScope, kScopeFields, "MemoryScope");
KESTRUNE_WIRE_RECORD(MemoryView, kMemoryViewFields, "MemoryView");

// The parts of the view, declared here alone: only the view's table writes them.
void to_json(Json& j, const MemoryDoc& v) {
  json::Encode(j, v, kDocFields);
}
void to_json(Json& j, const MemoryFact& v) {
  json::Encode(j, v, kFactFields);
}
// An archive needs its own overload so that its path and time are written along with the fields it
// shares with a fact.
void to_json(Json& j, const MemoryArchive& v) {
  json::Encode(j, v, kArchiveFields);
}
void to_json(Json& j, const MemoryScope& v) {
  json::Encode(j, v, kScopeFields);
}

void to_json(Json& j, const MemoryView& v) {
  json::Encode(j, v, kMemoryViewFields);
}

MemoryView MemoryViewOf(const memory::Set* set) {
  MemoryView v;
  // Without a set the view keeps its defaults, with empty lists and available left false.
  if (!set) return v;
  v.available = true;
  v.store_dir = set->store.dir;
  v.store_global_dir = set->store.global_dir;
  for (const auto& d : set->docs) v.docs.push_back({d.path, d.scope, d.body});
  // The store is read now, not at load time, so that the panel shows what a
  // memory tool of the running turn has just saved or archived.
  for (const auto& m : set->store.List()) v.facts.push_back(FactOf(m));
  for (const auto& a : set->store.ListArchived()) {
    MemoryArchive item{FactOf(a), a.path, ""};
    // A zero time stays an empty string, which the table then leaves out, so no meaningless date
    // reaches the panel.
    if (!a.archived_at.IsZero()) item.archived_at = FormatRFC3339(a.archived_at);
    v.archives.push_back(std::move(item));
  }
  // This order is the order in the view. A scope for which the set has no document path is
  // skipped.
  for (std::string_view scope : {memory::kScopeUser, memory::kScopeProject, memory::kScopeLocal}) {
    std::string path = set->DocPath(scope);
    if (!path.empty()) v.scopes.push_back({std::string(scope), std::move(path)});
  }
  return v;
}

MemoryView MemoryViewFor(const control::SessionAPI* ctrl) {
  if (!ctrl) return {};
  // The local keeps the set alive while MemoryViewOf works through the plain pointer.
  auto set = ctrl->Memory();
  return MemoryViewOf(set.get());
}

// Any name other than user or local, including an empty one, becomes project. The result is one of
// the constants, not a view of the caller's text.
std::string_view RememberScope(std::string_view scope) {
  if (scope == memory::kScopeUser) return memory::kScopeUser;
  if (scope == memory::kScopeLocal) return memory::kScopeLocal;
  return memory::kScopeProject;
}

}  // namespace kestrune::desktop
