// What a document that does not parse carries beside its reader's own words: which
// format it was read as and where the reader stopped, so a person can be told so in
// the interface's language by that place, without the reader's English sentence.
#pragma once

#include <cstdint>

namespace kestrune {

struct SyntaxError {
  enum class Format { kJSON, kTOML };
  enum class Kind { kSyntax, kEmpty, kTooDeep };
  Format format = Format::kJSON;
  Kind kind = Kind::kSyntax;
  // One-based; 0 when the reader named no place.
  int64_t line = 0, column = 0;
};

}  // namespace kestrune
