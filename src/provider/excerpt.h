// A provider's own words in a message: the text a service gives for a failure
// ("model not found", "insufficient quota"), made safe to show in an error, a log
// line or a terminal. Nothing else of a response body leaves the clients.
//
//   std::string shown = ProviderExcerpt(error_message, {api_key, proxy_password});
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::provider {

// The most characters (code points) of a provider's text that a message carries.
inline constexpr size_t kExcerptRunes = 512;

// text with every occurrence of each non-empty secret replaced by "[redacted]", every
// white-space character by a plain space, every other control or format character
// (escape sequences, bidirectional overrides, C1 controls) and every invalid byte by
// U+FFFD; then trimmed and cut to kExcerptRunes characters followed by "..." when
// longer.
std::string ProviderExcerpt(std::string_view text, std::span<const std::string> secrets);
inline std::string ProviderExcerpt(std::string_view text, std::initializer_list<std::string> secrets) {
  return ProviderExcerpt(text, std::span<const std::string>(secrets.begin(), secrets.size()));
}

// s trimmed of blanks, cut to limit characters followed by "..." when longer.
std::string TruncateRunes(std::string_view s, size_t limit);

}  // namespace kestrune::provider
