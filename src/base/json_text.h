// Decoding a record straight from its JSON text with its field table, on the pull
// tokenizer: the form stored payloads are read in. Unlike json::Decode over a parsed
// Json, it sees every member in document order, so the reading rules hold exactly:
//
//   - a key matches the field of that exact name, else one whose name is equal to it
//     regardless of letter case (Unicode simple folding, as FindKeyFold);
//   - when keys repeat (or two keys match one field), the last value wins, a nested
//     record or list included: it replaces what an earlier one gave;
//   - keys the table lacks are skipped; null leaves the field empty (an optional
//     absent, a list or map empty, a text "", a number 0);
//   - a value of the wrong kind fails with the getters' message of base/json.h
//     ("json: cannot unmarshal string into field \"n\" of type int64"), the first in
//     document order; a syntax error anywhere in the text is reported instead, so a
//     malformed document is always told as such;
//   - raw members (json::RawMessage) keep the value's exact text, compacted;
//   - numbers are read from their literal text, so a number too large for its field
//     fails and one in a raw member or a skipped key is never converted.
//
// The document itself may be null, which leaves the record as it was (the fresh
// record a caller hands in stays empty). Work is linear in the text, and nesting is
// bounded by the tokenizer, so no input can crash or exhaust the stack.
//
//   Step step;
//   TRY(json::DecodeText(payload, &step, kStepFields, "Step"));
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/json_table.h"
#include "base/json_tokens.h"

namespace kestrune {

class Time;

namespace json {
namespace text_detail {

// The messages of the getters of base/json.h for a token of the wrong kind.
// want is the kind of value the type holds.
Error Mismatch(const Token& got, std::string_view key, std::string_view type, ValueKind want);
Error ReadInt64(const Token& t, std::string_view key, int64_t* out);
Error ReadInt(const Token& t, std::string_view key, int* out);
Error ReadUint64(const Token& t, std::string_view key, uint64_t* out);
Error ReadDouble(const Token& t, std::string_view key, double* out);
Error ReadTime(const Token& t, std::string_view key, Time* out);
// Consumes the rest of a value whose first token t was read; the bytes of the whole
// value are text[t.offset, tok.Offset()).
Error SkipRest(Tokenizer& tok, const Token& t);
// The index of the field whose key matches key (exact, else regardless of case),
// or keys.size(); hint is tried first, as members mostly come in table order.
size_t MatchKey(std::string_view key, const std::string_view* keys, size_t n, size_t hint);
// Reads the rest of the document after a failure that is not a syntax error: a
// syntax error found on the way is returned in its place.
Error Drain(Tokenizer& tok, Error failure);

template <class T>
struct IsVec : std::false_type {};
template <class T, class A>
struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};

template <class T>
Error ReadMember(Tokenizer& tok, std::string_view text, const Token& t, std::string_view key, T* out);

// Reads the member at the matched key into err and stops the search; by the member's
// type alone, so that a record's reader holds a call a field, not each field's read.
template <class T>
KESTRUNE_JSON_FIELD_INLINE bool ReadAt(Error& err, Tokenizer& tok, std::string_view text, const Token& t,
                                       std::string_view key, T* out) {
  err = ReadMember(tok, text, t, key, out);
  return false;
}

template <class R, class... F>
Error ReadObjectMembers(Tokenizer& tok, std::string_view text, R* out, const std::tuple<F...>& table) {
  static constexpr size_t kN = sizeof...(F);
  const std::array<std::string_view, kN> keys =
      std::apply([](const auto&... field) { return std::array<std::string_view, kN>{field.key...}; }, table);
  size_t hint = 0;
  while (tok.More()) {
    const Token k = TRY(tok.Next());
    const size_t at = MatchKey(k.text, keys.data(), kN, hint);
    if (at == kN) {
      TRY(tok.SkipValue(kMaxTokenizerDepth));
      continue;
    }
    hint = at + 1;
    const Token v = TRY(tok.Next());
    Error err;
    size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (void)((i++ == at ? ReadAt(err, tok, text, v, field.key, &(out->*field.member)) : true) && ...);
        },
        table);
    TRY(std::move(err));
  }
  TRY(tok.Next());  // the closing brace
  return {};
}

template <class T>
Error ReadMember(Tokenizer& tok, std::string_view text, const Token& t, std::string_view key, T* out) {
  if (t.kind == TokenKind::kNull) {
    *out = T{};
    return {};
  }
  if constexpr (IsOpt<T>::value) {
    typename T::value_type v{};
    TRY(ReadMember(tok, text, t, key, &v));
    *out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t.kind != TokenKind::kString) return Mismatch(t, key, "string", ValueKind::kText);
    out->assign(t.text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse)
      return Mismatch(t, key, "bool", ValueKind::kFlag);
    *out = t.kind == TokenKind::kTrue;
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ReadInt64(t, key, out);
  } else if constexpr (std::is_same_v<T, int>) {
    return ReadInt(t, key, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return ReadUint64(t, key, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return ReadDouble(t, key, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return ReadTime(t, key, out);
  } else if constexpr (std::is_same_v<T, RawMessage> || std::is_same_v<T, Json>) {
    TRY(SkipRest(tok, t));
    const std::string_view bytes = text.substr(t.offset, tok.Offset() - t.offset);
    if constexpr (std::is_same_v<T, RawMessage>) {
      out->bytes = TRY(Compact(bytes));
    } else {
      *out = TRY(ParseJson(bytes));
    }
    return {};
  } else if constexpr (IsVec<T>::value) {
    if (t.kind != TokenKind::kBeginArray) return Mismatch(t, key, "array", ValueKind::kList);
    T items;
    while (tok.More()) {
      const Token e = TRY(tok.Next());
      typename T::value_type v{};
      TRY(ReadMember(tok, text, e, key, &v));
      items.push_back(std::move(v));
    }
    TRY(tok.Next());
    *out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                       std::is_same_v<T, std::map<std::string, int64_t>>) {
    if (t.kind != TokenKind::kBeginObject) return Mismatch(t, key, "object", ValueKind::kObject);
    T items;
    while (tok.More()) {
      const std::string name(TRY(tok.Next()).text);
      const Token v = TRY(tok.Next());
      typename T::mapped_type value{};
      TRY(ReadMember(tok, text, v, name, &value));
      items[name] = std::move(value);
    }
    TRY(tok.Next());
    *out = std::move(items);
    return {};
  } else {
    static_assert(requires { JsonFieldsOf(static_cast<const T*>(nullptr)); }, "DecodeText: a member type it cannot read");
    if (t.kind != TokenKind::kBeginObject) return Mismatch(t, key, "object", ValueKind::kObject);
    T v{};
    TRY(ReadObjectMembers(tok, text, &v, JsonFieldsOf(out)));
    *out = std::move(v);
    return {};
  }
}

}  // namespace text_detail

// Decodes text into *out with table, by the rules above; what names the record in
// the error for a document that is neither an object nor null. Fields the text does
// not name keep their values.
template <class R, class... F>
Error DecodeText(std::string_view text, R* out, const std::tuple<F...>& table, std::string_view what) {
  Tokenizer tok(text);
  Error err = [&]() -> Error {
    const Token first = TRY(tok.Next());
    if (first.kind != TokenKind::kNull) {
      if (first.kind != TokenKind::kBeginObject)
        return text_detail::Mismatch(first, what, "object", ValueKind::kObject);
      TRY(text_detail::ReadObjectMembers(tok, text, out, table));
    }
    TRY(tok.Next());  // kEnd, or the syntax error of what follows the value
    return {};
  }();
  if (err && !err.Is(kErrSyntax)) return text_detail::Drain(tok, std::move(err));
  return err;
}

}  // namespace json
}  // namespace kestrune
