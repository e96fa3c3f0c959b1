/*
 * Orders sidebar nodes and topic ids by filling a fresh vector in two passes: first what a stored
 * list names, then what is left. A set of placed keys or ids links the passes, so the second skips
 * what the first put out. Project roots are compared only after NormalizeProjectRoot, which lets a
 * stored "/b/" find the node "/b". The functions share no state, but pins must be applied after
 * the sidebar order, since each call puts its own picks in front.
 */
#include "desktop/sessions/topic_order.h"

#include <map>
#include <set>

#include "base/strings.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"

namespace kestrune::desktop {

// An empty key means the node cannot be named by the sidebar order and is exempt from the
// one-node-per-key rule.
std::string ProjectTreeOrderKey(const ProjectNode& node) {
  if (node.kind == kProjectNodeProject) return NormalizeProjectRoot(node.root);
  if (node.kind == kProjectNodeGlobalFolder) return std::string(kGlobalSidebarEntry);
  return "";
}

std::vector<ProjectNode> ApplyProjectTreeOrder(std::vector<ProjectNode> nodes,
                                               const std::vector<std::string>& sidebar_order) {
  if (sidebar_order.empty()) return nodes;
  std::map<std::string, size_t> by_key;  // the later of two nodes with one key
  for (size_t i = 0; i < nodes.size(); ++i)
    if (std::string key = ProjectTreeOrderKey(nodes[i]); !key.empty()) by_key[key] = i;
  std::vector<ProjectNode> out;
  out.reserve(nodes.size());
  std::set<std::string> placed;
  for (const std::string& raw : sidebar_order) {
    std::string entry = strings::Trimmed(raw);
    // The global entry is a fixed word, not a path, so it is compared as it stands.
    if (entry != kGlobalSidebarEntry) entry = NormalizeProjectRoot(entry);
    if (entry.empty() || placed.contains(entry)) continue;
    auto it = by_key.find(entry);
    if (it == by_key.end()) continue;
    // Copied, not moved: the loop below computes this node's key again to skip it, and a
    // moved-from root could yield an empty key and list the node twice.
    out.push_back(nodes[it->second]);
    placed.insert(entry);
  }
  for (ProjectNode& node : nodes) {
    std::string key = ProjectTreeOrderKey(node);
    // The insert rejects both nodes placed above and a later node of the same key. Keyless nodes
    // pass without being recorded.
    if (!key.empty() && !placed.insert(key).second) continue;
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<ProjectNode> ApplyPinnedProjectOrder(std::vector<ProjectNode> nodes,
                                                 const std::vector<std::string>& pinned_projects) {
  std::vector<std::string> pinned = UniqueStrings(pinned_projects);
  if (pinned.empty()) return nodes;
  auto pinnable = [](const ProjectNode& n) { return n.kind == kProjectNodeProject && !n.root.empty(); };
  std::map<std::string, size_t> by_root;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (pinnable(nodes[i])) by_root[NormalizeProjectRoot(nodes[i].root)] = i;
  std::vector<ProjectNode> out;
  out.reserve(nodes.size());
  std::set<std::string> placed;
  for (const std::string& entry : pinned) {
    std::string root = NormalizeProjectRoot(entry);
    auto it = by_root.find(root);
    // Two spellings of one root, "/c" and "/c/", place the project once, where the first of them
    // stands.
    if (it == by_root.end() || !placed.insert(root).second) continue;
    out.push_back(nodes[it->second]);
  }
  for (ProjectNode& node : nodes) {
    // Nodes are skipped by root, not by index, so a second node of a pinned root goes too, while
    // repeats of an unpinned root stay.
    if (pinnable(node) && placed.contains(NormalizeProjectRoot(node.root))) continue;
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<std::string> OrderedTopicIDs(const std::vector<std::string>& topics, const TopicStringMap& titles) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : topics) {
    std::string id = strings::Trimmed(raw);
    // The set holds trimmed ids, and the titles below are checked against it as well.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  // The map holds its keys in byte order already.
  for (const auto& [id, title] : titles)
    if (!seen.contains(id)) out.push_back(id);
  return out;
}

std::vector<std::string> PinnedTopicIDs(const std::vector<std::string>& topics,
                                        const std::vector<std::string>& pinned_topics) {
  if (topics.empty() || pinned_topics.empty()) return topics;
  std::set<std::string> listed(topics.begin(), topics.end());
  std::vector<std::string> out;
  out.reserve(topics.size());
  std::set<std::string> placed;
  for (const std::string& id : UniqueStrings(pinned_topics))
    if (listed.contains(id) && placed.insert(id).second) out.push_back(id);
  // Repeated unpinned ids would pass through here; OrderedTopicIDs has already removed them when
  // the two are chained.
  for (const std::string& id : topics)
    if (!placed.contains(id)) out.push_back(id);
  return out;
}

}  // namespace kestrune::desktop
