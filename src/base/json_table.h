// Field tables: a persisted record names its JSON fields once, in the file's key
// order, and the one table drives both its encoder and its decoder, so the two can
// never drift apart. Encoding builds the Json that Marshal writes byte for byte as
// Go does; decoding follows Go's rules (keys matched case-insensitively, absent or
// null members leave the field alone, a wrong type is refused with the getters'
// messages of base/json.h).
//
//   struct Step { std::string id; std::string note; int64_t tries = 0; };
//   constexpr auto kStepFields = json::Fields(json::Field{"id", &Step::id},
//                                             json::Field{"note", &Step::note, json::Omit::kEmpty},
//                                             json::Field{"tries", &Step::tries, json::Omit::kZero});
//   KESTRUNE_JSON_RECORD(Step, kStepFields, "Step")
//
// The macro defines to_json (which Json(v) uses) and FromJson beside the record. Where
// a record needs more (a null document read as empty, keys written in turn), its
// to_json and FromJson call json::Encode and json::Decode with the table themselves;
// a member whose value needs more than its type (base64 bytes) names a write and a
// read of its own. json::Append writes the same bytes as Marshal(Json(v)) straight
// into a buffer, for records written often and whole.
//
// Members may be texts, integers, doubles, bools, Json, json::RawMessage, Time, other
// records (through their to_json and FromJson), std::optional of those, lists of
// those and maps from text to integers or to texts (written in byte order of their
// keys, as Go writes maps). A raw member keeps its exact text only through Append and
// DecodeText (base/json_text.h); in a Json tree it is the parsed value.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"

namespace kestrune {

class Time;
Error GetTime(const Json& object, std::string_view key, Time* out);

namespace json {

// Reads of a member the page may leave out, for a field's read: its exact key only,
// absent or null keeps the member's value, and one of another kind is refused as
// "<what><key> must be a text" (or "... must be true or false"). what is a text of
// static storage, such as "hook " or "" for the key alone:
//
//   inline constexpr char kHook[] = "hook ";
//   Field{"command", &Hook::command, Omit::kNever, nullptr, json::ExactText<kHook>}
Error ReadExactText(const Json& j, std::string_view key, std::string* out, std::string_view what);
// The detail of those refusals, for the page to say them in the interface's language
// by what was wanted rather than by their English words.
struct MemberKindError {
  enum class Want { kText, kTexts, kFlag };
  Want want;
  std::string what, key;
};
Error ReadExactFlag(const Json& j, std::string_view key, bool* out, std::string_view what);

// The kinds of JSON value as a person names them: what a document held, and what a
// decoder wanted in its place (a whole number: one without a fraction that the field
// can hold).
enum class ValueKind { kObject, kList, kText, kNumber, kWholeNumber, kFlag, kNull };
// What value is; never kWholeNumber.
ValueKind KindOf(const Json& value);

// A value of the wrong type, refused in the decoder's words: "json: cannot unmarshal
// <got> into field <"key"> of type <type>", "... into Go struct field <field> of type
// <type>", "... into Go value of type <type>" or, where a record was wanted (field and
// type empty), "... into object"; the YAML front matter's reader, which hands its
// header on as JSON, as "yaml: cannot unmarshal <got> into field <"key"> of type
// <type>" or, for a header that is no mapping, "... into a record". Those words name
// the decoder's own types, so the detail keeps beside them what came and what was
// wanted as kinds, and the document's key that held the value ("" for the document
// itself), for a person to be told in those terms.
struct UnmarshalTypeError {
  enum class Into { kField, kGoStructField, kGoValue, kObject, kYamlField, kYamlRecord };
  Into into;
  std::string got, field, type;
  ValueKind got_kind, want;
  std::string key;
};
// key defaults to field for kField and kYamlField, where the field is the document's key.
Error UnmarshalError(UnmarshalTypeError::Into into, std::string_view got, std::string_view field,
                     std::string_view type, ValueKind got_kind, ValueKind want, std::string_view key = {});
// The decoder's words of u, the text its error has.
std::string UnmarshalWords(const UnmarshalTypeError& u);
// A member no field of a record names, refused as "json: unknown field <"name">"
// (CheckKnownFields); the detail keeps the name as the document wrote it.
struct UnknownFieldError {
  std::string field;
};
// The list of texts at key exactly, none when it is left out or null; anything else
// is refused as "<what><key> must be a list of texts".
Result<std::optional<std::vector<std::string>>> ReadExactTexts(const Json& j, std::string_view key,
                                                               std::string_view what);
template <const char* kWhat>
Error ExactText(const Json& j, std::string_view key, std::string* out) {
  return ReadExactText(j, key, out, kWhat);
}
template <const char* kWhat>
Error ExactFlag(const Json& j, std::string_view key, bool* out) {
  return ReadExactFlag(j, key, out, kWhat);
}

}  // namespace json

namespace json::detail {
// A time that is a list element or an optional's value, read as GetTime reads one.
Error ReadTimeValue(const Json& value, std::string_view key, Time* out);
}  // namespace json::detail

namespace json {

// When a member is left out of the encoded object. Decoding is the same for all.
enum class Omit {
  kNever,   // always written; an absent optional is written as null
  kEmpty,   // left out when the text, list or map is empty (Go's omitempty)
  kZero,    // left out when the number is 0 or the bool false (Go's omitempty)
  kAbsent,  // left out when the optional holds nothing (a pointer with omitempty)
  kNull,    // written as null when the list is empty, as Go writes a nil slice
};

namespace detail {
template <class T>
struct ValueOf {
  using type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};
}  // namespace detail

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
  // Writes the value (of an optional, what it holds) where the member's type has no
  // to_json of its own here, as for a type another package owns; encoding only.
  Json (*write)(const typename detail::ValueOf<M>::type&) = nullptr;
  // Reads the member key of object into *member where the value needs more than its
  // type says (base64 bytes, bits kept in range); absent and null are its to judge.
  Error (*read)(const Json& object, std::string_view key, M* out) = nullptr;
};

// A table is a tuple of fields; tables of shared keys can be joined with std::tuple_cat.
template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
constexpr bool kIsOptionalScalar = false;
template <class T>
constexpr bool kIsOptionalScalar<std::optional<T>> = std::is_arithmetic_v<T>;
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class M>
bool Omitted(const M& v, Omit omit) {
  switch (omit) {
    case Omit::kNever:
    case Omit::kNull:
      return false;
    case Omit::kEmpty:
      if constexpr (requires { v.empty(); }) return v.empty();
      break;
    case Omit::kZero:
      if constexpr (std::is_arithmetic_v<M>) return v == M{};
      break;
    case Omit::kAbsent:
      if constexpr (IsOptional<M>::value) return !v.has_value();
      break;
  }
  return false;
}

// Whether v is written as null whatever its type would write.
template <class M>
bool WrittenNull(const M& v, Omit omit) {
  if constexpr (requires { v.empty(); }) return omit == Omit::kNull && v.empty();
  return false;
}

template <class V>
Json WriteValue(const V& v, Json (*write)(const V&)) {
  if (write != nullptr) return write(v);
  // A type without a to_json of its own is written only through write.
  if constexpr (std::is_constructible_v<Json, const V&>) return Json(v);
  return Json();
}

template <class M>
Json ToJson(const M& v, Json (*write)(const typename ValueOf<M>::type&)) {
  if constexpr (IsOptional<M>::value) {
    return v ? WriteValue(*v, write) : Json(nullptr);
  } else {
    return WriteValue(v, write);
  }
}

template <class T>
Error ReadValue(const Json& value, std::string_view key, T* out);

// Reads the member key of object into *out; absent or null leaves *out alone.
template <class T>
Error ReadField(const Json& object, std::string_view key, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return GetString(object, key, out);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
    return GetInt(object, key, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return GetUint(object, key, out);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    uint64_t v = *out;
    TRY(GetUint(object, key, &v));
    if (v > UINT32_MAX)
      return UnmarshalError(UnmarshalTypeError::Into::kField, "number " + std::to_string(v), key, "uint32",
                            ValueKind::kNumber, ValueKind::kWholeNumber);
    *out = static_cast<uint32_t>(v);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return GetDouble(object, key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return GetBool(object, key, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    return GetValue(object, key, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return GetStrings(object, key, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return GetTime(object, key, out);
  } else if constexpr (kIsOptionalScalar<T>) {
    const Json* raw = FindKeyFold(object, key);
    if (raw == nullptr || raw->is_null()) return {};
    typename T::value_type v = out->value_or(0);
    TRY(ReadField(object, key, &v));
    *out = v;
    return {};
  } else {
    const Json* raw = FindKeyFold(object, key);
    if (raw == nullptr || raw->is_null()) return {};
    return ReadValue(*raw, key, out);
  }
}

// Reads a value that is not null into *out: a record, an optional, a list or a map.
template <class T>
Error ReadValue(const Json& value, std::string_view key, T* out) {
  if constexpr (IsOptional<T>::value) {
    // Go decodes into what the pointer already holds.
    typename T::value_type v = out->value_or(typename T::value_type{});
    TRY(ReadValue(value, key, &v));
    *out = std::move(v);
    return {};
  } else if constexpr (IsVector<T>::value) {
    TRY(ExpectType(value, Json::value_t::array, key));
    T items;
    items.reserve(value.size());
    for (const Json& item : value) {
      // A null element is the zero value, as Go reads it.
      typename T::value_type v{};
      if (!item.is_null()) TRY(ReadValue(item, key, &v));
      items.push_back(std::move(v));
    }
    *out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
    TRY(ExpectType(value, Json::value_t::object, key));
    T counts;
    for (const auto& [name, n] : value.items()) {
      TRY(ExpectType(n, Json::value_t::number_integer, name));
      counts[name] = n.template get<int64_t>();
    }
    *out = std::move(counts);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    TRY(ExpectType(value, Json::value_t::object, key));
    T texts;
    for (const auto& [name, text] : value.items()) {
      // A null value is the empty text, as Go reads it into a map.
      if (!text.is_null()) TRY(ExpectType(text, Json::value_t::string, name));
      texts[name] = text.is_null() ? std::string() : text.template get<std::string>();
    }
    *out = std::move(texts);
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return FromJson(value, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return ReadTimeValue(value, key, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    TRY(ExpectType(value, Json::value_t::boolean, key));
    *out = value.template get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    TRY(ExpectType(value, Json::value_t::number_integer, key));
    *out = value.template get<int64_t>();
    return {};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    TRY(ExpectType(value, Json::value_t::number_unsigned, key));
    *out = value.template get<uint64_t>();
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    TRY(ExpectType(value, Json::value_t::number_float, key));
    *out = value.template get<double>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    TRY(ExpectType(value, Json::value_t::string, key));
    *out = value.get_ref<const std::string&>();
    return {};
  } else {
    // A record of the wrong type is named by its key, which says where it sits.
    TRY(ExpectType(value, Json::value_t::object, key));
    return FromJson(value, out);
  }
}

// A field's encoding, by the member's type alone: an unoptimised build then compiles
// one for every type instead of one for every field of every record, whose writers
// grew into the largest functions of the build. An optimised build inlines it, so that
// each field's omission rule and writer, constants of its table, are decided when the
// record's writer is compiled rather than tested for every record.
#if defined(__OPTIMIZE__)
#define KESTRUNE_JSON_FIELD_INLINE [[gnu::always_inline]] inline
#else
#define KESTRUNE_JSON_FIELD_INLINE inline
#endif

template <class C, class M>
KESTRUNE_JSON_FIELD_INLINE void EncodeMember(C& members, const M& value, std::string_view key, Omit omit,
                                             Json (*write)(const typename ValueOf<M>::type&)) {
  if (Omitted(value, omit)) return;
  members.emplace_back(std::string(key), WrittenNull(value, omit) ? Json(nullptr) : ToJson(value, write));
}

// Reads one field, through its own read where it names one.
template <class M>
KESTRUNE_JSON_FIELD_INLINE Error DecodeMember(const Json& j, std::string_view key, M* out,
                                              Error (*read)(const Json&, std::string_view, M*)) {
  return read != nullptr ? read(j, key, out) : ReadField(j, key, out);
}

}  // namespace detail

// Appends v's fields to j in the table's order; j becomes an object first when it is
// not one, so a record whose keys depend on its state can write tables in turn.
template <class R, class... F>
void Encode(Json& j, const R& v, const std::tuple<F...>& table) {
  if (!j.is_object()) j = Json::object();
  // A record's keys are distinct, so members are appended without the search that
  // operator[] makes for each.
  auto& members = static_cast<Json::object_t::Container&>(j.get_ref<Json::object_t&>());
  members.reserve(members.size() + sizeof...(F));
  std::apply(
      [&](const auto&... field) {
        (detail::EncodeMember(members, v.*field.member, field.key, field.omit, field.write), ...);
      },
      table);
}

// v's fields as a new object, for a member written through Field::write.
template <class R, class... F>
Json Encoded(const R& v, const std::tuple<F...>& table) {
  Json j = Json::object();
  Encode(j, v, table);
  return j;
}

namespace detail {

// The direct writers report a failure through err, which only a member written
// through its Json can set, so the common path carries no error values.
template <class V>
void AppendValue(std::string& out, const V& v, Error& err);

// Writes ,"key": in one step, as keys are written for every field of every record.
// A table's keys are plain ASCII literals, which Marshal writes as they are.
inline void AppendKey(std::string& out, std::string_view key, bool first) {
  const size_t at = out.size();
  const size_t size = at + key.size() + (first ? 3 : 4);
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p += at;
    if (!first) *p++ = ',';
    *p++ = '"';
    p += key.copy(p, key.size());
    p[0] = '"';
    p[1] = ':';
    // The size asked for, whatever room the library made.
    return size;
  });
}

// By the member's type alone, and inlined where optimised, as EncodeMember is.
template <class M>
KESTRUNE_JSON_FIELD_INLINE bool AppendField(std::string& out, const M& value, std::string_view key, Omit omit,
                                            Json (*write)(const typename ValueOf<M>::type&), bool& first,
                                            Error& err) {
  if (Omitted(value, omit)) return true;
  AppendKey(out, key, first);
  first = false;
  if (WrittenNull(value, omit)) {
    out += "null";
  } else if (write != nullptr) {
    err = MarshalAppend(out, ToJson(value, write));
  } else {
    AppendValue(out, value, err);
  }
  return err.ok();
}

template <class R, class... F>
void AppendRecord(std::string& out, const R& v, const std::tuple<F...>& table, Error& err) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (void)(AppendField(out, v.*field.member, field.key, field.omit, field.write, first, err) && ...);
      },
      table);
  out += '}';
}

template <class V>
void AppendValue(std::string& out, const V& v, Error& err) {
  if constexpr (std::is_same_v<V, std::string>) {
    AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buf, end);
  } else if constexpr (IsOptional<V>::value) {
    if (v) {
      AppendValue(out, *v, err);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<V>::value) {
    out += '[';
    for (size_t i = 0; i < v.size() && err.ok(); ++i) {
      if (i > 0) out += ',';
      AppendValue(out, v[i], err);
    }
    out += ']';
  } else if constexpr (std::is_same_v<V, std::map<std::string, int64_t>>) {
    out += '{';
    for (const auto& [key, n] : v) {
      if (out.back() != '{') out += ',';
      AppendJsonString(out, key);
      out += ':';
      AppendValue(out, n, err);
    }
    out += '}';
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    out += '{';
    for (const auto& [key, text] : v) {
      if (out.back() != '{') out += ',';
      AppendJsonString(out, key);
      out += ':';
      AppendJsonString(out, text);
    }
    out += '}';
  } else if constexpr (std::is_same_v<V, RawMessage>) {
    if (v.empty()) {
      out += "null";
    } else {
      err = AppendRaw(out, v.bytes);
    }
  } else if constexpr (requires { JsonFieldsOf(&v); }) {
    AppendRecord(out, v, JsonFieldsOf(&v), err);
  } else {
    err = MarshalAppend(out, Json(v));
  }
}

}  // namespace detail

// Writes what Marshal writes for the Json that Encode builds, straight at the end of
// out, without the tree: for records written often and whole (transcript lines).
// Texts, integers, bools, records declared with KESTRUNE_JSON_RECORD in the same
// file, optionals, lists and maps of those are written directly, anything else
// through its Json. On failure (a float Go cannot write) out is left as it was.
template <class R, class... F>
Error Append(std::string& out, const R& v, const std::tuple<F...>& table) {
  const size_t start = out.size();
  Error err;
  detail::AppendRecord(out, v, table, err);
  if (!err.ok()) out.resize(start);
  return err;
}

namespace detail {
// Above 0 while DecodeStrict runs on this thread: every Decode it reaches, those of
// nested records through their FromJson included, refuses unknown members.
inline thread_local int strict_decodes = 0;
}  // namespace detail

// Reads j's members into *out with Go's rules; fields j lacks keep their values. A
// j that is not an object fails as a field named what of type object.
template <class R, class... F>
Error Decode(const Json& j, R* out, const std::tuple<F...>& table, std::string_view what) {
  TRY(ExpectType(j, Json::value_t::object, what));
  if (detail::strict_decodes > 0) {
    const std::array<std::string_view, sizeof...(F)> known =
        std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(F)>{field.key...}; },
                   table);
    TRY(CheckKnownFields(j, std::span<const std::string_view>(known)));
  }
  Error err;
  std::apply(
      [&](const auto&... field) {
        (void)((err = detail::DecodeMember(j, field.key, &(out->*field.member), field.read)).ok() && ...);
      },
      table);
  return err;
}

// Decode, refusing (as Go's DisallowUnknownFields does) a member that no field of
// the record matches, and so at every level of the records nested in it: for files
// whose every key is the writer's own, where anything else means the file is not one.
template <class R, class... F>
Error DecodeStrict(const Json& j, R* out, const std::tuple<F...>& table, std::string_view what) {
  struct Scope {
    Scope() { ++detail::strict_decodes; }
    ~Scope() { --detail::strict_decodes; }
  } scope;
  return Decode(j, out, table, what);
}

// Reads one member of object by the same rules, for a record that is not one table.
template <class T>
Error Read(const Json& object, std::string_view key, T* out) {
  return detail::ReadField(object, key, out);
}

}  // namespace json
}  // namespace kestrune

// Defines to_json and FromJson of Type from its table, in the namespace of Type where
// nlohmann and the decoders look for them, and JsonFieldsOf, by which Append finds
// the table of a member; name is how a document that is not an object is named in
// the error.
#define KESTRUNE_JSON_RECORD(Type, table, name)                      \
  void to_json(::kestrune::Json& j, const Type& v) {                 \
    ::kestrune::json::Encode(j, v, table);                           \
  }                                                                  \
  ::kestrune::Error FromJson(const ::kestrune::Json& j, Type* out) { \
    return ::kestrune::json::Decode(j, out, table, name);            \
  }                                                                  \
  [[maybe_unused]] static const auto& JsonFieldsOf(const Type*) {    \
    return table;                                                    \
  }
