#include "base/json_raw.h"

#include "base/json_tokens.h"
#include "base/strings.h"

namespace kestrune::json {
namespace {

inline bool RawIsSpace(unsigned char b) {
  return b == ' ' || b == '\n' || b == '\r' || b == '\t';
}

// Appends the compacted text of a document the tokenizer has accepted. Inside
// strings every byte and escape is copied as it stands, except that escape_strings
// writes the characters Marshal escapes as Marshal does.
void RawCompactInto(std::string& out, std::string_view text, bool escape_strings, bool escape_html) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  out.reserve(out.size() + text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (!RawIsSpace(b)) out += static_cast<char>(b);
      if (b == '"') in_string = true;
      ++i;
      continue;
    }
    if (b == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (b == '\\') {
      // The tokenizer has checked the escape; its second byte is ASCII.
      out.append(text.substr(i, 2));
      i += 2;
    } else if (!escape_strings) {
      out += static_cast<char>(b);
      ++i;
    } else if (b < strings::kRuneSelf) {
      if (escape_html && (b == '<' || b == '>' || b == '&')) {
        out += b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026";
      } else {
        out += static_cast<char>(b);
      }
      ++i;
    } else {
      const strings::DecodedRune r = strings::DecodeRune(text, i);
      if (r.rune == strings::kRuneError && r.size == 1) {
        out += "\\ufffd";
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, r.size));
      }
      i += r.size;
    }
  }
}

Error RawCheckSyntax(std::string_view text) {
  Tokenizer tok(text);
  TRY(tok.SkipValue(kMaxTokenizerDepth));
  const Token end = TRY(tok.Next());
  (void)end;  // Next fails on anything after the value
  return {};
}

}  // namespace

Result<std::string> Compact(std::string_view text) {
  TRY(RawCheckSyntax(text));
  std::string out;
  RawCompactInto(out, text, false, false);
  return out;
}

Error AppendRaw(std::string& out, std::string_view raw, MarshalOptions options) {
  TRY(RawCheckSyntax(raw));
  RawCompactInto(out, raw, true, options.escape_html);
  return {};
}

void to_json(Json& j, const RawMessage& raw) {
  if (raw.empty()) {
    j = nullptr;
    return;
  }
  Result<Json> parsed = ParseJson(raw.bytes);
  j = parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

Error FromJson(const Json& j, RawMessage* out) {
  if (j.is_null()) {
    out->bytes.clear();
    return {};
  }
  out->bytes = TRY(Marshal(j));
  return {};
}

}  // namespace kestrune::json
