// Splits the YAML header ("---" fences) from the body of a Markdown text: memory
// notes, skills, custom commands and output styles start with one. Split is the
// forgiving reader; Decode hands the header to a record's decoder and reports errors.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kestrune::frontmatter {

// Header keys trimmed and lower-cased to text values; nested mappings are lifted to
// the top level and sequences joined with ", " ("argument-hint" in brackets).
using Header = std::map<std::string, std::string>;

// Never fails: without a header, or with one that does not parse, the header is empty
// and the body is the whole text ("\r\n" turned into "\n").
std::pair<Header, std::string> Split(std::string_view text);

// The header for a record's decoder, as JSON: mappings become objects, sequences
// arrays. In values, plain scalars are typed as YAML's core schema types them (null,
// true/false, integers, floats) and quoted scalars stay text; texts has the same shape
// with every scalar as it was written, so a text field reads "1.10" or "007" exactly.
struct HeaderFields {
  Json values;
  Json texts;
};
using HeaderDecoder = std::function<Error(const HeaderFields& header)>;

// Runs decode on the header, when there is a non-empty one, and returns the body.
// With strict, a header key that is not among known_fields fails. YAML errors are
// returned as they are, with an empty body.
Result<std::string> Decode(std::string_view text, const HeaderDecoder& decode, bool strict = false,
                           std::span<const std::string_view> known_fields = {});
inline Result<std::string> Decode(std::string_view text, const HeaderDecoder& decode, bool strict,
                                  std::initializer_list<std::string_view> known_fields) {
  return Decode(text, decode, strict,
                std::span<const std::string_view>(known_fields.begin(), known_fields.size()));
}

// For decoders: the member key of header as written, whatever scalar type YAML gave
// it (a version 1.10 reads as "1.10"); absent or null leaves *out alone.
Error GetText(const HeaderFields& header, std::string_view key, std::string* out);

namespace detail {
struct RawSplit {
  std::string header;
  std::string body;
  bool found = false;
};
RawSplit splitRaw(std::string_view text);
std::string normalizeKey(std::string_view key);
}  // namespace detail

}  // namespace kestrune::frontmatter
