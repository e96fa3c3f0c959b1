// Stream-reading steps shared with the Anthropic client and open to tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::provider::openai::detail {

// Separates reasoning that a model writes inline between "<think>" and "</think>"
// at the start of its answer from the answer itself, across delta boundaries. A
// reply that does not begin with the marker passes through unchanged.
class ThinkSplitter {
 public:
  struct Parts {
    std::string reasoning;
    std::string text;
  };
  Parts push(std::string_view text);
  // The text still held back, and whether it is reasoning.
  std::pair<std::string, bool> flush();

 private:
  enum class State { kUndecided, kInside, kPassthrough };
  Parts scanClose(std::string_view text);

  State state_ = State::kUndecided;
  std::string pending_;
};

// The error for an error event of a stream: "<client>: <message>" with the service's
// "message" as ProviderExcerpt shows it (secrets redacted, control characters
// replaced, cut to 512 characters), or "<client>: stream error" without one. A
// message that is not a text fails as the event's decoding.
Error StreamErrorMessage(std::string_view client, const Json& error_object,
                         std::span<const std::string> secrets);

// The media type of image bytes by the WHATWG sniffing table, limited to GIF, PNG,
// JPEG and WebP; "" for anything else.
std::string SniffImageType(std::string_view data);

}  // namespace kestrune::provider::openai::detail
