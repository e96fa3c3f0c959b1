// Reads a session file for the around lookup through a handle on its history root:
// no link below the root is followed, and only a regular ".jsonl" file is accepted,
// so a link put among the sessions never reads anything outside them.
#pragma once

#include <string>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"

namespace kestrune::history::detail {

// The messages of path (which lies lexically under root), repaired as the session
// loader repairs them.
Result<agent::Messages> readSessionBeneath(const std::string& root, const std::string& path);

}  // namespace kestrune::history::detail
