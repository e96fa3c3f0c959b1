// References of stored sub-agent transcripts ("sa_20260101_120000_000000000_1a2b3c4d5e6f")
// and the identifier shape they share with persistent workers and queue items: a
// prefix, the UTC date and time to the second, nine fixed zeros and secure random hex.
// File-name order of such identifiers is creation order to the second.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace kestrune::agent {

inline constexpr std::string_view kSubagentRefPrefix = "sa_";

// prefix + "YYYYMMDD_HHMMSS_000000000_" + 2*random_bytes lower-case hex digits, the
// time taken from clock in UTC.
std::string newTimestampedID(std::string_view prefix, size_t random_bytes,
                             const Clock& clock = SystemClock());

// A fresh sub-agent reference: 41 characters with 12 random hex digits.
std::string newRef(const Clock& clock = SystemClock());

// Begins with "sa_" and holds only ASCII letters, digits, "_" and "-" ("sa_" alone
// passes). Every reference that becomes part of a file name passes this first, so it
// can never name a path outside its folder.
bool validSubagentRef(std::string_view ref);

}  // namespace kestrune::agent
