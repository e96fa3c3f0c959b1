// What a document that does not parse carries beside its reader's own words: which
// format it was read as and where the reader stopped, so a person can be told so in
// the interface's language by that place, without the reader's English sentence.
// ParseJson's refusals carry one, as do the settings' TOML reader's and the YAML front
// matter's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

struct SyntaxError {
  enum class Format { kJSON, kTOML, kYAML };
  enum class Kind { kSyntax, kEmpty, kTooDeep };
  Format format = Format::kJSON;
  Kind kind = Kind::kSyntax;
  // One-based; 0 when the reader named no place.
  int64_t line = 0, column = 0;
};

// The error ParseJson gives for text nlohmann refused with what (its exception's
// words), for a reader that drives nlohmann's parser itself: "json: " and the words
// without the input they quote (a document may hold a secret or a service's reply),
// and the SyntaxError of where it stopped.
Error NotParsed(std::string_view text, const std::string& what);

}  // namespace kestrune
