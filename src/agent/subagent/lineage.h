// The branch lineage of conversations, as the sub-agent store reads it: each session's
// branch metadata ("<session dir>/<id>.jsonl.meta") names its parent session, so a
// branched conversation has a chain of ancestors up to a root whose parent is empty.
// A reference owned by an ancestor is continued through a copy made for the current
// conversation (SubagentStore::PrepareContinue).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::agent::detail {

// The ancestors of session_id, nearest first, without the session itself; none for a
// blank id. Every session on the way must have branch metadata that declares its own
// id: "missing branch metadata for session %q", "branch metadata for session %q
// declares id %q", "cycle at session %q", or the metadata's load error.
Result<std::vector<std::string>> sessionAncestors(std::string_view session_dir, std::string_view session_id);

// Whether candidate is session_id or one of its ancestors. The walk stops as soon as
// candidate is met, with the same errors as sessionAncestors before that.
Result<bool> isAncestorSession(std::string_view session_dir, std::string_view session_id,
                               std::string_view candidate);

}  // namespace kestrune::agent::detail
