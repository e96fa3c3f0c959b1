// The order of the sidebar: the user's reordering ("sidebarOrder") and pins
// ("pinnedProjects") of the top-level nodes, and within a folder the stored topic
// list completed by the titled topics and led by the pinned ones. Pure functions of
// their arguments.
//
//   nodes = ApplyPinnedProjectOrder(ApplyProjectTreeOrder(nodes, f.sidebar_order), f.pinned_projects);
//   ids = PinnedTopicIDs(OrderedTopicIDs(project.topics, titles), project.pinned_topics);
#pragma once

#include <string>
#include <vector>

#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/topic_files.h"

namespace kestrune::desktop {

// "__global__" for the global folder, the normalised root for a project, else "".
std::string ProjectTreeOrderKey(const ProjectNode& node);
// The nodes the sidebar order names first, in its order; then the rest in input
// order, a second node of one key dropped.
std::vector<ProjectNode> ApplyProjectTreeOrder(std::vector<ProjectNode> nodes,
                                               const std::vector<std::string>& sidebar_order);
// Pinned projects first in pin order, then every other node in input order.
std::vector<ProjectNode> ApplyPinnedProjectOrder(std::vector<ProjectNode> nodes,
                                                 const std::vector<std::string>& pinned_projects);
// The stored list trimmed, without blanks and repeats, then the titled ids it lacks
// in byte order.
std::vector<std::string> OrderedTopicIDs(const std::vector<std::string>& topics, const TopicStringMap& titles);
// The pinned ids of the list first, in pin order, then the rest; pins the list lacks
// are left out.
std::vector<std::string> PinnedTopicIDs(const std::vector<std::string>& topics,
                                        const std::vector<std::string>& pinned_topics);

}  // namespace kestrune::desktop
