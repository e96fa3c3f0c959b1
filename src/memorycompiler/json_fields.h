// The memory edge every graph record shares, and the small writers of the execution
// contract's view, which omits members by rules of its own.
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

// For views that are not persisted records (the execution contract): members written
// only when not empty.
inline void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace kestrune::memorycompiler::detail
