/*
 * Ties the three string members of an edge to their JSON keys and passes that table to the record
 * macro.
 */
#include "memorycompiler/json_fields.h"

#include "base/json_table.h"

namespace kestrune::memorycompiler {

using json::Field;
using enum json::Omit;

constexpr auto kMemoryEdgeFields = json::Fields(
    Field{"from", &MemoryEdge::from}, Field{"to", &MemoryEdge::to}, Field{"relation", &MemoryEdge::relation});
KESTRUNE_JSON_RECORD(MemoryEdge, kMemoryEdgeFields, "MemoryEdge")

}  // namespace kestrune::memorycompiler
