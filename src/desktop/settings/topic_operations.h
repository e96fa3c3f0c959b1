// The records the page receives from the topic, project and workspace operations,
// and where a folder dialog opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::desktop {

// A created topic: "id", "title", "createdAt" (Unix milliseconds).
struct TopicMeta {
  std::string id;
  std::string title;
  int64_t created_at = 0;
};
void to_json(Json& j, const TopicMeta& v);

// Where a topic lives: "global" (no root) or "project" with a normalised root.
struct TopicLocation {
  std::string scope, root;
};

// One known workspace: "path" (the project root as stored), "name", "current".
struct WorkspaceMeta {
  std::string path;
  std::string name;
  bool current = false;
  bool gone = false;  // its folder is no longer on disk (ProjectFolderGone)
};
void to_json(Json& j, const WorkspaceMeta& v);

// The path made absolute when it is a folder, else its nearest ancestor that exists
// and is a folder; "" for a blank path or when none is found.
std::string NearestExistingDirectory(std::string_view path);
// Where a folder dialog opens: the nearest existing folder of preferred, else of the
// working directory, else the home directory; "" when none is known.
std::string DialogDefaultDirectory(std::string_view preferred);

}  // namespace kestrune::desktop
