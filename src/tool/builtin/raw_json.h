// JSON handled as its own text, for files a tool rewrites without respelling what
// it did not change: a scanner of our own validates the document and finds the
// members and elements of a value as byte ranges of the source, and the writers
// below copy those bytes through, so number literals ("1.0", "1e5", 20-digit
// integers), escapes and the key order of nested objects survive. A parsed tree
// would respell numbers and lose the original text of every value.
//
//   TRY(ValidateRawJson(bytes));
//   for (const RawMember& m : RawObjectMembers(bytes)) { ... m.key, m.value ... }
//   std::string out;
//   AppendCompactRaw(out, some_value);                  // whitespace out, <>& escaped
//   std::string text = IndentRaw(out, " ") + "\n";
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::tool::builtin {

// Whether text is one JSON document (white space around it allowed), failing with
// the texts Go's decoder gives ("unexpected end of JSON input", "invalid character
// 'x' looking for beginning of value", "exceeded max depth" past 10000 levels).
// Strings may hold invalid UTF-8, as Go accepts it.
Error ValidateRawJson(std::string_view text);

// The functions below take values that ValidateRawJson accepted (or parts of one)
// and may misread anything else.

enum class RawKind { kObject, kArray, kString, kNumber, kBool, kNull };

// The kind of a value, from its first byte after white space.
RawKind RawKindOf(std::string_view value);

// Go's name of a value's kind as its decoder reports it: "object", "array",
// "string", "number", "bool" or "null".
std::string_view RawKindName(RawKind kind);

struct RawMember {
  std::string key;         // decoded (invalid UTF-8 read as U+FFFD, as Go reads it)
  std::string_view value;  // the member's value as it stands in the source
};

// The members of an object value in source order, duplicates kept.
std::vector<RawMember> RawObjectMembers(std::string_view object);

// The elements of an array value in source order.
std::vector<std::string_view> RawArrayElements(std::string_view array);

// Appends value without insignificant white space, with <, > and & inside strings
// written as \u003c, \u003e and \u0026 and U+2028, U+2029 as \u2028, \u2029 (what Go
// writes for a raw message); every other byte is copied.
void AppendCompactRaw(std::string& out, std::string_view value);

// Go's json.Indent of a compact value with no prefix: every element on its own
// line, one indent more per level, a blank after each colon, empty objects and
// arrays kept as {} and []. No final line feed.
std::string IndentRaw(std::string_view compact, std::string_view indent);

}  // namespace kestrune::tool::builtin
