#include "memorycompiler/json_fields.h"

#include "base/json_table.h"

namespace kestrune::memorycompiler {

using json::Field;
using enum json::Omit;

constexpr auto kMemoryEdgeFields = json::Fields(
    Field{"from", &MemoryEdge::from}, Field{"to", &MemoryEdge::to}, Field{"relation", &MemoryEdge::relation});
void to_json(Json& j, const MemoryEdge& v) {
  json::Encode(j, v, kMemoryEdgeFields);
}
Error FromJson(const Json& j, MemoryEdge* out) {
  return json::Decode(j, out, kMemoryEdgeFields, "MemoryEdge");
}

}  // namespace kestrune::memorycompiler
