// Small helpers for the records' JSON forms: members written only when not empty, and
// list, record and count-map members read with Go's decoding rules (absent or null
// leaves the field alone, a wrong type is an error).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::memorycompiler {

// A directed edge with a relation: an edge of the memory graph, or (as CausalEdge) of
// a turn's causal graph. Its three keys are always written.
struct MemoryEdge {
  std::string from;
  std::string to;
  std::string relation;

  bool operator==(const MemoryEdge&) const = default;
};
using CausalEdge = MemoryEdge;

void to_json(Json& j, const MemoryEdge& v);
Error FromJson(const Json& j, MemoryEdge* out);

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

inline void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutDouble(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
inline void PutBool(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
// A map is written with its keys in byte order, as Go writes map keys.
void PutCounts(Json& j, const char* key, const std::map<std::string, int64_t>& counts);

Error GetCounts(const Json& j, std::string_view key, std::map<std::string, int64_t>* out);
Error ExpectObject(const Json& j, std::string_view what);

// A nested record member; absent or null leaves *out unchanged.
template <class T>
Error GetRecord(const Json& j, std::string_view key, T* out) {
  const Json* raw = FindKeyFold(j, key);
  if (raw == nullptr || raw->is_null()) return {};
  return FromJson(*raw, out);
}

// A nested record held by pointer in the file format: absent or null leaves it absent.
template <class T>
Error GetOptional(const Json& j, std::string_view key, std::optional<T>* out) {
  const Json* raw = FindKeyFold(j, key);
  if (raw == nullptr || raw->is_null()) return {};
  T v;
  TRY(FromJson(*raw, &v));
  *out = std::move(v);
  return {};
}

template <class T>
Error GetRecords(const Json& j, std::string_view key, std::vector<T>* out) {
  const Json* raw = FindKeyFold(j, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::array, key));
  std::vector<T> items;
  items.reserve(raw->size());
  for (const Json& item : *raw) {
    T v;
    if (!item.is_null()) TRY(FromJson(item, &v));
    items.push_back(std::move(v));
  }
  *out = std::move(items);
  return {};
}

}  // namespace kestrune::memorycompiler::detail
