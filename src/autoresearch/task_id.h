// Task identifiers: which names may be task directories, the names the store makes
// (creation time and a slug of the goal), and the identifier a goal text names by
// its task directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::autoresearch::detail {

// Trimmed, non-empty, of the form [A-Za-z0-9][A-Za-z0-9._-]* and free of "..":
// "autoresearch: task id is required" or "autoresearch: unsafe task id %q".
Error validateTaskID(std::string_view id);

// Lower-case ASCII letters and digits, every other run of characters one "-", at
// most 56 bytes, no "-" at either end; "task" when nothing is left.
std::string slugify(std::string_view text);

// "YYYYMMDD-HHMMSS-slug" of the UTC time and the goal.
std::string taskIDBase(const Time& now, std::string_view goal);

// The identifier of the first ".kestrune/autoresearch/<id>" in text (case-sensitive).
std::optional<std::string> goalTextTaskID(std::string_view text);

}  // namespace kestrune::autoresearch::detail
