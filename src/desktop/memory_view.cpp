#include "desktop/memory_view.h"

#include "base/timeutil.h"
#include "control/session_api.h"
#include "memory/docs.h"
#include "memory/store.h"

namespace kestrune::desktop {
namespace {

Json FactJson(const MemoryFact& f) {
  Json j{{"name", f.name}, {"description", f.description}, {"type", f.type}, {"body", f.body}};
  if (!f.title.empty()) j["title"] = f.title;
  return j;
}

MemoryFact FactOf(const memory::Memory& m) {
  return {m.name, m.title, m.description, m.type, m.body};
}

}  // namespace

void to_json(Json& j, const MemoryView& v) {
  Json docs = Json::array(), facts = Json::array(), archives = Json::array(), scopes = Json::array();
  for (const auto& d : v.docs) docs.push_back({{"path", d.path}, {"scope", d.scope}, {"body", d.body}});
  for (const auto& f : v.facts) facts.push_back(FactJson(f));
  for (const auto& a : v.archives) {
    Json item = FactJson(a);
    item["path"] = a.path;
    if (!a.archived_at.empty()) item["archivedAt"] = a.archived_at;
    archives.push_back(std::move(item));
  }
  for (const auto& s : v.scopes) scopes.push_back({{"scope", s.scope}, {"path", s.path}});
  j = Json{{"docs", std::move(docs)},     {"facts", std::move(facts)}, {"archives", std::move(archives)},
           {"scopes", std::move(scopes)}, {"storeDir", v.store_dir},   {"available", v.available}};
  if (!v.store_global_dir.empty()) j["storeGlobalDir"] = v.store_global_dir;
}

MemoryView MemoryViewOf(const memory::Set* set) {
  MemoryView v;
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
    if (!a.archived_at.IsZero()) item.archived_at = FormatRFC3339(a.archived_at);
    v.archives.push_back(std::move(item));
  }
  for (std::string_view scope : {memory::kScopeUser, memory::kScopeProject, memory::kScopeLocal}) {
    std::string path = set->DocPath(scope);
    if (!path.empty()) v.scopes.push_back({std::string(scope), std::move(path)});
  }
  return v;
}

MemoryView MemoryViewFor(const control::SessionAPI* ctrl) {
  if (!ctrl) return {};
  auto set = ctrl->Memory();
  return MemoryViewOf(set.get());
}

std::string_view RememberScope(std::string_view scope) {
  if (scope == memory::kScopeUser) return memory::kScopeUser;
  if (scope == memory::kScopeLocal) return memory::kScopeLocal;
  return memory::kScopeProject;
}

}  // namespace kestrune::desktop
