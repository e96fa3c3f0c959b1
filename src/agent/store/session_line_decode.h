// The fast reading of one transcript line: simdjson parses it, and the message is
// taken from the parse only where that gives what the general decoder would give.
// Everything else (invalid UTF-8, lone surrogates, keys that match only when case
// is ignored, repeated keys, values of an unexpected type, lines holding several
// values or part of one) is left to the general decoder, which keeps Go's rules.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "provider/message.h"

namespace kestrune::agent::detail {

// Bytes a buffer must have readable past the end of what is decoded.
inline constexpr size_t kLineDecodePadding = 64;

class LineDecoder {
 public:
  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;

  // The message of line when it is exactly one JSON object (white space around it
  // allowed) that decodes without any of Go's special rules; nullopt otherwise,
  // also when the parser fails to allocate. The kLineDecodePadding bytes after
  // line must be readable (their contents do not matter).
  std::optional<provider::Message> Decode(std::string_view line);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kestrune::agent::detail
