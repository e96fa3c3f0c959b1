#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace kestrune::json::text_detail {
namespace {

// Longer literals are named only as "number": a message should not carry a
// megabyte of digits from a hostile document.
constexpr size_t kTextNumberShown = 40;

ValueKind TextKindOf(const Token& t) {
  switch (t.kind) {
    case TokenKind::kBeginObject:
      return ValueKind::kObject;
    case TokenKind::kBeginArray:
      return ValueKind::kList;
    case TokenKind::kString:
      return ValueKind::kText;
    case TokenKind::kNumber:
      return ValueKind::kNumber;
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return ValueKind::kFlag;
    default:
      return ValueKind::kNull;
  }
}

std::string TextKindName(const Token& t) {
  switch (t.kind) {
    case TokenKind::kBeginObject:
      return "object";
    case TokenKind::kBeginArray:
      return "array";
    case TokenKind::kString:
      return "string";
    case TokenKind::kNumber:
      if (t.text.size() > kTextNumberShown) return "number";
      return "number " + std::string(t.text);
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return "bool";
    case TokenKind::kNull:
      return "null";
    default:
      return "value";
  }
}

template <class T>
Error TextReadIntegral(const Token& t, std::string_view key, T* out, std::string_view type) {
  if (t.kind != TokenKind::kNumber) return Mismatch(t, key, type, ValueKind::kWholeNumber);
  T v{};
  const char* end = t.text.data() + t.text.size();
  const auto [ptr, ec] = std::from_chars(t.text.data(), end, v);
  // A fraction or an exponent ends the integer early; "-0" is zero as Go reads it,
  // and from_chars refuses a sign on unsigned types as Go's ParseUint does.
  if (ec != std::errc() || ptr != end) return Mismatch(t, key, type, ValueKind::kWholeNumber);
  *out = v;
  return {};
}

// Whether a number literal that no double can hold lies above 1 in magnitude (it
// overflows) rather than below (it underflows): its decimal exponent decides.
bool TextLiteralAboveOne(std::string_view lit) {
  size_t i = lit.front() == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool nonzero_integer = lit[i] != '0';
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
    if (nonzero_integer) ++magnitude;
    ++i;
  }
  if (!nonzero_integer && i < lit.size() && lit[i] == '.') {
    ++i;
    while (i < lit.size() && lit[i] == '0') {
      --magnitude;
      ++i;
    }
  }
  const size_t e = lit.find_first_of("eE");
  if (e != std::string_view::npos) {
    int64_t exp = 0;
    std::string_view digits = lit.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Exponents beyond any double's range only need their sign and size.
    for (char c : digits) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
    magnitude += negative ? -exp : exp;
  }
  return magnitude > 0;
}

}  // namespace

Error Mismatch(const Token& got, std::string_view key, std::string_view type, ValueKind want) {
  return json::UnmarshalError(json::UnmarshalTypeError::Into::kField, TextKindName(got), key, type,
                              TextKindOf(got), want);
}

Error ReadInt64(const Token& t, std::string_view key, int64_t* out) {
  return TextReadIntegral(t, key, out, "int64");
}

Error ReadInt(const Token& t, std::string_view key, int* out) {
  return TextReadIntegral(t, key, out, "int");
}

Error ReadUint64(const Token& t, std::string_view key, uint64_t* out) {
  return TextReadIntegral(t, key, out, "uint64");
}

Error ReadDouble(const Token& t, std::string_view key, double* out) {
  if (t.kind != TokenKind::kNumber) return Mismatch(t, key, "float64", ValueKind::kNumber);
  double v = 0;
  const char* end = t.text.data() + t.text.size();
  const auto [ptr, ec] = std::from_chars(t.text.data(), end, v);
  if (ptr != end) return Mismatch(t, key, "float64", ValueKind::kNumber);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error, as Go's ParseFloat reports it; too small reads as zero
    // there and here.
    if (TextLiteralAboveOne(t.text)) return Mismatch(t, key, "float64", ValueKind::kNumber);
    v = t.text.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return Mismatch(t, key, "float64", ValueKind::kNumber);
  }
  *out = v;
  return {};
}

Error ReadTime(const Token& t, std::string_view key, Time* out) {
  if (t.kind != TokenKind::kString) return Mismatch(t, key, "string", ValueKind::kText);
  *out = TRY(ParseRFC3339(t.text));
  return {};
}

Error SkipRest(Tokenizer& tok, const Token& t) {
  if (t.kind != TokenKind::kBeginArray && t.kind != TokenKind::kBeginObject) return {};
  const size_t outer = tok.Depth() - 1;
  while (tok.Depth() > outer) TRY(tok.Next());
  return {};
}

size_t MatchKey(std::string_view key, const std::string_view* keys, size_t n, size_t hint) {
  if (hint < n && keys[hint] == key) return hint;
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < n; ++i) {
    if (strings::EqualFold(keys[i], key)) return i;
  }
  return n;
}

Error Drain(Tokenizer& tok, Error failure) {
  for (;;) {
    Result<Token> t = tok.Next();
    if (!t) return t.error();
    if (t->kind == TokenKind::kEnd) return failure;
  }
}

}  // namespace kestrune::json::text_detail

namespace kestrune::json::detail {

Error ReadTimeValue(const Json& value, std::string_view key, Time* out) {
  TRY(ExpectType(value, Json::value_t::string, key));
  *out = TRY(ParseRFC3339(value.get_ref<const std::string&>()));
  return {};
}

}  // namespace kestrune::json::detail
