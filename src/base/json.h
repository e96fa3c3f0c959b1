// JSON for the whole system: Json is nlohmann's ordered_json (keys keep insertion
// order), Marshal writes the same bytes Go's encoding/json writes for the same value,
// and the decoding helpers turn nlohmann's exceptions and type surprises into Errors.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune {

using Json = nlohmann::ordered_json;

}  // namespace kestrune

// Json's members, its const iterator, its serializer, its parser and the vector of its
// arrays are compiled once, in json_instances.cpp, instead of again in every file that
// uses a Json: that code was the largest part of what the build generated twice. The
// parser comes in two forms, for the two inputs it is given here: text read through
// char pointers (string views, literals) and a std::string's iterators.
namespace kestrune::json_detail {
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}  // namespace kestrune::json_detail
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::iter_impl<const kestrune::Json>;
extern template class nlohmann::detail::serializer<kestrune::Json>;
extern template class nlohmann::detail::json_sax_dom_parser<kestrune::Json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<kestrune::Json>;
extern template class nlohmann::detail::lexer<kestrune::Json, kestrune::json_detail::CharsInput>;
extern template class nlohmann::detail::lexer<kestrune::Json, kestrune::json_detail::StringInput>;
extern template class nlohmann::detail::parser<kestrune::Json, kestrune::json_detail::CharsInput>;
extern template class nlohmann::detail::parser<kestrune::Json, kestrune::json_detail::StringInput>;
extern template class std::vector<kestrune::Json>;

namespace kestrune {

struct MarshalOptions {
  // Go's default: '<', '>' and '&' are written as \u003c, \u003e, \u0026 so the text
  // can sit inside HTML. False is Go's Encoder.SetEscapeHTML(false). U+2028 and
  // U+2029 are escaped either way.
  bool escape_html = true;
};

// Compact encoding, byte for byte as Go's json.Marshal: keys in insertion order,
// strings escaped as Go escapes them (invalid UTF-8 bytes become \ufffd), integers
// as integers, floats in Go's shortest form (0.1, 100, 1e-7, 1e+21, -0). Binary
// values are written as standard base64 strings, as Go writes []byte. Fails, like
// Go, on NaN and infinities ("json: unsupported value: NaN") and on discarded values.
Result<std::string> Marshal(const Json& value, MarshalOptions options = {});

// Marshal appending to out; on failure out keeps what it held before.
Error MarshalAppend(std::string& out, const Json& value, MarshalOptions options = {});

// Appends s as one JSON string, quotes included, escaped exactly as Marshal escapes
// it; for encoders that write a known record straight into a buffer.
void AppendJsonString(std::string& out, std::string_view s, MarshalOptions options = {});

// Go's json.MarshalIndent: every element on its own line starting with prefix and one
// indent per level, "key": value, empty objects and arrays kept as {} and []. The
// output starts without the prefix and ends without a newline.
Result<std::string> MarshalIndent(const Json& value, std::string_view prefix, std::string_view indent,
                                  MarshalOptions options = {});

// For values that cannot hold NaN or infinities (no floats from outside): Marshal
// without the Result. A failure there is a programming error and aborts.
std::string MustMarshal(const Json& value, MarshalOptions options = {});

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// Invalid UTF-8 and \u escapes of unpaired surrogates are read as U+FFFD, as Go's
// decoder reads them. A malformed
// document is an Error such as "json: parse error at line 1, column 8: syntax error
// while parsing value - unexpected end of input; ...". Documents nested deeper than
// 10000 levels fail with "json: exceeded max depth", as in Go.
Result<Json> ParseJson(std::string_view text);

// Go's field matching when decoding into a struct: the member named exactly key,
// else the first whose name equals key under simple Unicode case folding. nullptr
// when object is not an object or has no such member.
const Json* FindKeyFold(const Json& object, std::string_view key);

// Go's DisallowUnknownFields: success when every member of object matches one of
// known (case-insensitively, as FindKeyFold matches), else `json: unknown field "x"`
// for the first that does not. Also fails when object is not an object.
Error CheckKnownFields(const Json& object, std::span<const std::string_view> known);
inline Error CheckKnownFields(const Json& object, std::initializer_list<std::string_view> known) {
  return CheckKnownFields(object, std::span<const std::string_view>(known.begin(), known.size()));
}

// Go's name for the JSON type of value as its decoder reports it: "object", "array",
// "string", "number", "bool" or "null".
std::string_view JsonTypeName(const Json& value);

// Getters for from_json functions, with Go's decoding rules: the member is found with
// FindKeyFold; when it is absent or null, *out is left as it was and the result is
// success; a value of another type fails with
// `json: cannot unmarshal number into field "name" of type string`.
// GetInt refuses fractions and values out of range as Go does ("number 1.5").
Error GetString(const Json& object, std::string_view key, std::string* out);
Error GetInt(const Json& object, std::string_view key, int64_t* out);
Error GetInt(const Json& object, std::string_view key, int* out);
Error GetUint(const Json& object, std::string_view key, uint64_t* out);
Error GetDouble(const Json& object, std::string_view key, double* out);
Error GetBool(const Json& object, std::string_view key, bool* out);
// Any JSON value (object, array, ...); absent or null leaves *out unchanged.
Error GetValue(const Json& object, std::string_view key, Json* out);
// A list of texts; absent or null leaves *out unchanged, a null element reads as "".
Error GetStrings(const Json& object, std::string_view key, std::vector<std::string>* out);

// Fails like the getters when value is not of the wanted type; for elements of
// arrays and other places that are not an object member. field names the place in
// the message.
Error ExpectType(const Json& value, Json::value_t want, std::string_view field);

}  // namespace kestrune
