/*
 * Writes project nodes as JSON for the page and derives the keys of session nodes. to_json and
 * ProjectTreeJson call each other, so a tree is written depth first down to its leaves. Key, kind
 * and label are always present, while a missing field means empty, zero or false.
 */
#include "desktop/project_tree.h"

#include "base/hash.h"
#include "base/strings.h"
#include "desktop/tab_registry.h"

namespace kestrune::desktop {

// Written by hand: a node holds nodes of its own kind, which a field table cannot
// name before the type is complete. Only the page reads it; nothing decodes it.
void to_json(Json& j, const ProjectNode& n) {
  j = Json::object();
  j["key"] = n.key;
  j["kind"] = n.kind;
  j["label"] = n.label;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("root", n.root);
  text("topicId", n.topic_id);
  text("sessionPath", n.session_path);
  text("projectColor", n.project_color);
  number("turns", n.turns);
  number("createdAt", n.created_at);
  number("lastActivityAt", n.last_activity_at);
  flag("open", n.open);
  flag("running", n.running);
  text("status", n.status);
  flag("pinned", n.pinned);
  flag("recovered", n.recovered);
  text("recoveryReason", n.recovery_reason);
  text("recoveryDigest", n.recovery_digest);
  text("recoveryParentId", n.recovery_parent_id);
  if (!n.children.empty()) j["children"] = ProjectTreeJson(n.children);
}

Json ProjectTreeJson(const std::vector<ProjectNode>& nodes) {
  Json out = Json::array();
  for (const ProjectNode& n : nodes) out.push_back(Json(n));
  return out;
}

// Only the first 16 hex digits, 64 bits of the hash, are kept. Paths with the same runtime key
// share a node key within a scope.
std::string ProjectSessionNodeKey(std::string_view scope, std::string_view session_path) {
  return std::string(scope) + "_session_" + Sha256Hex(SessionRuntimeKey(session_path)).substr(0, 16);
}

// Only the start of the trimmed title counts, and the tag need not be closed there, so one with
// attributes matches too.
bool TopicTitleLooksLeakedMemoryCompiler(std::string_view title) {
  return strings::HasPrefix(strings::TrimSpace(title), "<memory-compiler");
}

}  // namespace kestrune::desktop
