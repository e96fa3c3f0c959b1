// The shape a field table gives its record on the wire: each key, the kind of value
// written under it, and whether it may be left out or written as null. A record that
// crosses to the page names itself with the page's name for it, so a test can hold
// the page's own declaration of the record (frontend/src/api/types.ts) to its table:
//
//   KESTRUNE_JSON_RECORD(DirEntry, kDirEntryFields, "DirEntry")
//   KESTRUNE_WIRE_RECORD(DirEntry, kDirEntryFields, "DirEntry")
//
// Kinds are the page's words: "string", "number", "boolean", "unknown" (any JSON),
// "T[]" for a list, "Record<string, T>" for a map, and for another record the page's
// name it registered, or "object" where it registered none. A member with a writer of
// its own has the kind "custom": only the writer knows what it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/json_table.h"

namespace kestrune {

class Time;

namespace json {

struct FieldShape {
  std::string key;
  std::string kind;
  bool may_be_absent = false;  // left out when empty or zero
  bool may_be_null = false;    // written as null when it holds nothing
};

struct WireRecord {
  std::string_view page_name;
  const std::type_info* type;
  std::vector<FieldShape> (*fields)();
  // Only sent by the page, which may leave out any member: the decoder keeps the
  // member's own value for one left out.
  bool sent_by_page = false;
};

// Every record registered with KESTRUNE_WIRE_RECORD in the libraries loaded, in the
// order they were; one list for the process (a static of an inline function is one
// object however many libraries define it).
inline std::vector<WireRecord>& WireRecords() {
  static std::vector<WireRecord> records;
  return records;
}

inline bool RegisterWireRecord(WireRecord record) {
  WireRecords().push_back(record);
  return true;
}

// The page's name registered for a record type, or "".
inline std::string_view WireName(const std::type_info& type) {
  for (const WireRecord& r : WireRecords())
    if (*r.type == type) return r.page_name;
  return {};
}

namespace shape {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The kind of a value of type T, as the page would write its type.
template <class T>
std::string KindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, RawMessage>) {
    return "unknown";
  } else if constexpr (IsOptional<T>::value) {
    return KindOf<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return KindOf<typename T::value_type>() + "[]";
  } else if constexpr (IsMap<T>::value) {
    return "Record<string, " + KindOf<typename T::mapped_type>() + ">";
  } else {
    std::string_view name = WireName(typeid(T));
    return name.empty() ? std::string("object") : std::string(name);
  }
}

template <class R, class M>
FieldShape Of(const Field<R, M>& field) {
  FieldShape out{std::string(field.key), field.write != nullptr ? "custom" : KindOf<M>()};
  out.may_be_absent = field.omit == Omit::kEmpty || field.omit == Omit::kZero || field.omit == Omit::kAbsent;
  out.may_be_null = (IsOptional<M>::value && field.omit == Omit::kNever) || field.omit == Omit::kNull;
  return out;
}

}  // namespace shape

template <class... F>
std::vector<FieldShape> ShapeOf(const std::tuple<F...>& table) {
  std::vector<FieldShape> out;
  std::apply([&](const auto&... field) { (out.push_back(shape::Of(field)), ...); }, table);
  return out;
}

}  // namespace json
}  // namespace kestrune

// Registers Type under the page's name for it, with the shape of its table. Beside
// the record's KESTRUNE_JSON_RECORD, at namespace scope of the record's .cpp file; a
// record only the page sends (a request) is a KESTRUNE_WIRE_REQUEST.
#define KESTRUNE_WIRE_RECORD(Type, table, page_name)                                                     \
  [[maybe_unused]] static const bool kestrune_wire_record_##Type = ::kestrune::json::RegisterWireRecord( \
      {page_name, &typeid(Type), [] { return ::kestrune::json::ShapeOf(table); }})
#define KESTRUNE_WIRE_REQUEST(Type, table, page_name)                                                    \
  [[maybe_unused]] static const bool kestrune_wire_record_##Type = ::kestrune::json::RegisterWireRecord( \
      {page_name, &typeid(Type), [] { return ::kestrune::json::ShapeOf(table); }, true})
