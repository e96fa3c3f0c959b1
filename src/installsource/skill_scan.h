// Reading skills while planning and removing: the validation of a skill text (name
// and description frontmatter), one skill file, and the walk of a folder of skills.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "installsource/install_source.h"

namespace kestrune::installsource {

inline constexpr size_t kMaxScannedSkills = 200;

// text with CRLF as LF and without a byte-order mark, checked: a valid name from the
// frontmatter or fallback_name, and with strict a description and a non-blank body.
Result<SkillCandidate> parseSkillContent(std::string_view text, std::string_view fallback_name,
                                         std::string_view source_path, bool strict);
Result<SkillCandidate> readSkillFile(const std::string& path, std::string_view fallback_name, bool strict);

// The skills under folder, sorted by name: folders holding a SKILL.md and other
// markdown files, at most three levels down, never through a link or into ".git".
// Files that do not validate are passed over; a 201st skill fails the scan.
Result<std::vector<SkillCandidate>> scanSkillRoot(const std::string& folder, bool strict);

}  // namespace kestrune::installsource
