// BM25 search over the saved memories of a store, and the texts the memory tool
// answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memory/store.h"

namespace kestrune::memory::detail {

inline constexpr int64_t kSnippetChars = 260;

struct memoryHit {
  Memory memory;
  std::string path;
  double score = 0;
  std::string snippet;
};

// The memories of the type filter ("" for all) that match query, best first (ties by
// name), cut at 0.15 of the best score and to limit. Ends with ctx's error once ctx is
// done.
Result<std::vector<memoryHit>> searchMemories(const Context& ctx, const Store& store, std::string_view query,
                                              int64_t limit, std::string_view type_filter);

std::string formatMemoryHits(std::string_view query, const std::vector<memoryHit>& hits);
std::string formatMemoryList(const Store& store, const std::vector<Memory>& memories, int64_t limit);
std::string formatMemory(const Store& store, const Memory& m);

// The memory saved under name's slug, when its file names it so.
std::optional<Memory> readMemoryByName(const Store& store, std::string_view name);

std::vector<Memory> filterMemories(std::vector<Memory> memories, std::string_view type_filter);

}  // namespace kestrune::memory::detail
