// Reading one skill file: frontmatter fields by the key table, and for a package's
// SKILL.md the reference documents and the script list folded into the body.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "skill/skill.h"

namespace kestrune::skill::detail {

// Says whether a file or folder reached through a link may be read; the workspace's
// own folders refuse what leads outside an untrusted workspace.
using PathGate = std::function<bool(const std::string& path)>;

struct ParseRequest {
  std::string path;
  std::string default_name;
  std::string scope;
  bool require_skill_key = false;
};

std::optional<Skill> parseSkill(const ParseRequest& req, std::ostream& warnings, const PathGate& gate);

// The comma list of a frontmatter value: split at ",", items trimmed, empty ones dropped.
std::vector<std::string> commaList(std::string_view value);

}  // namespace kestrune::skill::detail
