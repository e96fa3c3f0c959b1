// The one recogniser of secrets in free text: private-key blocks, provider access
// tokens and API keys, explicit password assignments and recovery codes. Capture,
// the search projection, the desktop's submission check and the migration all ask
// it, so the spans it misses are the secrets that reach clear files.
//
//   for (const SensitiveSpan& s : vault::ClassifySensitiveText(text)) ...
//
// Pure: it stores and logs nothing and never fails; the patterns are compiled once
// and only read afterwards, so any number of threads may call it at once.
#pragma once

#include <string_view>
#include <vector>

#include "knowledge/protected.h"

namespace kestrune::knowledge::vault {

// The spans of text in ascending order of start (the longer first on equal starts),
// a span overlapping the last kept one dropped, touching spans both kept; nothing for
// an empty text or one longer than kMaxClassifiedTextBytes. Every confidence is 1.0.
std::vector<SensitiveSpan> ClassifySensitiveText(std::string_view text);

// The same, showing the working copy made of a text that is not valid UTF-8 to
// observer just before it is wiped (tests watch the wipe through it).
std::vector<SensitiveSpan> classifySensitiveTextObserved(std::string_view text,
                                                         const ByteClearObserver& observer);

// For tests: the spans of a valid UTF-8 text found with the engine searching from
// every position and a password's value taken from the pattern's capture group, where
// ClassifySensitiveText starts it only where a row's literal bytes allow a match,
// takes the value from the match, and finds the password values and recovery codes
// by scanning their bytes itself. The two must always agree.
std::vector<SensitiveSpan> classifySensitiveTextScanningEverywhere(std::string_view text);

}  // namespace kestrune::knowledge::vault
