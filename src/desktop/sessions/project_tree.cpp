/*
 * Encodes sidebar nodes for the page and holds the small stateless rules that go with them. One
 * field table describes the node's wire record and also drives to_json, so a key added there
 * reaches both, and children pass through the same encoding at any depth. The helpers below it
 * probe the disk for a project's folder, derive a session node's key and recognise a leaked title.
 */
#include "desktop/sessions/project_tree.h"

#include <filesystem>
#include <system_error>

#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/sessions/tab_binding.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// Every key but the first three is left out when empty, zero or false; a node's
// children are nodes of its own kind, written by the same table.
constexpr auto kProjectNodeFields = json::Fields(
    Field{"key", &ProjectNode::key}, Field{"kind", &ProjectNode::kind}, Field{"label", &ProjectNode::label},
    Field{"root", &ProjectNode::root, Omit::kEmpty}, Field{"topicId", &ProjectNode::topic_id, Omit::kEmpty},
    Field{"sessionPath", &ProjectNode::session_path, Omit::kEmpty},
    Field{"projectColor", &ProjectNode::project_color, Omit::kEmpty},
    Field{"turns", &ProjectNode::turns, Omit::kZero},
    Field{"createdAt", &ProjectNode::created_at, Omit::kZero},
    Field{"lastActivityAt", &ProjectNode::last_activity_at, Omit::kZero},
    Field{"open", &ProjectNode::open, Omit::kZero}, Field{"running", &ProjectNode::running, Omit::kZero},
    Field{"unsaved", &ProjectNode::unsaved, Omit::kZero}, Field{"gone", &ProjectNode::gone, Omit::kZero},
    Field{"status", &ProjectNode::status, Omit::kEmpty}, Field{"pinned", &ProjectNode::pinned, Omit::kZero},
    Field{"recovered", &ProjectNode::recovered, Omit::kZero},
    Field{"recoveryReason", &ProjectNode::recovery_reason, Omit::kEmpty},
    Field{"recoveryDigest", &ProjectNode::recovery_digest, Omit::kEmpty},
    Field{"recoveryParentId", &ProjectNode::recovery_parent_id, Omit::kEmpty},
    Field{"children", &ProjectNode::children, Omit::kEmpty});

}  // namespace

KESTRUNE_WIRE_RECORD(ProjectNode, kProjectNodeFields, "ProjectNode");

// Only the page reads it; nothing decodes it.
void to_json(Json& j, const ProjectNode& n) {
  json::Encode(j, n, kProjectNodeFields);
}

Json ProjectTreeJson(const std::vector<ProjectNode>& nodes) {
  Json out = Json::array();
  for (const ProjectNode& n : nodes) out.push_back(Json(n));
  return out;
}

bool ProjectFolderGone(std::string_view root) {
  if (strings::IsBlank(root)) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(std::filesystem::path(std::string(root)), ec);
  // Tested before ec, because status may set ec for a missing path too; the other order could
  // answer false for a deleted folder.
  if (st.type() == std::filesystem::file_type::not_found) return true;
  if (ec) return false;
  // status follows symbolic links, so a link to a directory still counts as a folder, while a
  // regular file in its place counts as gone.
  return st.type() != std::filesystem::file_type::directory;
}

std::string ProjectSessionNodeKey(std::string_view scope, std::string_view session_path) {
  // Scope "a" gives "a_session_" and 16 hex digits, 26 characters in all.
  return std::string(scope) + "_session_" + Sha256Hex(SessionRuntimeKey(session_path)).substr(0, 16);
}

bool TopicTitleLooksLeakedMemoryCompiler(std::string_view title) {
  // The prefix stops before the closing bracket, so a tag with attributes matches as well.
  return strings::HasPrefix(strings::TrimSpace(title), "<memory-compiler");
}

}  // namespace kestrune::desktop
