// JSON values kept as the bytes they were written in: numbers such as 1.0 or -0 and
// escapes such as \u00e9 keep their text, which a parsed Json would not. Records
// whose bytes are hashed hold such members, so a value read and written again comes
// out as it went in, apart from white space.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::json {

// One JSON value as text, or nothing (empty). A field table writes an empty one as
// null (or leaves it out where its omission rule says so) and a present one through
// AppendRaw, so a value that is not JSON fails the encoding instead of reaching the
// output. Decoders fill it with the exact bytes of the value they read.
struct RawMessage {
  std::string bytes;

  bool empty() const { return bytes.empty(); }
  bool operator==(const RawMessage&) const = default;
};

// text with the white space outside strings removed, and nothing else changed (a
// leading byte order mark is dropped). Fails with the tokenizer's syntax error when
// text is not exactly one JSON value.
Result<std::string> Compact(std::string_view text);

// Appends raw as Marshal would write the value it holds without converting it:
// compacted, with strings escaped where Marshal escapes ("<", ">" and "&" unless
// options turn that off, U+2028, U+2029, each byte that is not UTF-8 as \ufffd) and
// every other byte, escape and number kept as written. On failure (raw is not one
// JSON value) out is left as it was.
Error AppendRaw(std::string& out, std::string_view raw, MarshalOptions options = {});

// A parsed copy for code that works on Json trees; numbers and escapes lose their
// text there. Empty gives null; bytes that are not JSON give a discarded value,
// which Marshal refuses.
void to_json(Json& j, const RawMessage& raw);
// The value's bytes as Marshal writes them; null gives an empty message.
Error FromJson(const Json& j, RawMessage* out);

}  // namespace kestrune::json
