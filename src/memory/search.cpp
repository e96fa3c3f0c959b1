/*
 * Ranks a store's active memories against a query and turns hits, lists and single memories into
 * plain text. Each search loads the memories from the store again, filters them by type, scores
 * them with BM25, sorts, cuts weak hits and then applies the limit. The statistics behind the
 * scores cover just the memories left by the type filter, so one memory can score differently
 * under another filter. Reading by name skips the search and loads one file through the name's
 * slug.
 */
#include "memory/search.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "memory/memory_file.h"
#include "memory/text.h"
#include "retrieval/bm25.h"
#include "retrieval/snippet.h"
#include "retrieval/tokens.h"

namespace kestrune::memory::detail {
namespace {

struct memoryDoc {
  Memory memory;
  std::string path;
  std::string text;
  retrieval::TermCounts counts;
  int64_t length = 0;
};

// The type goes in normalised, so the query "feedback" can match on the type alone. The newline
// keeps the last word of one field apart from the first word of the next.
std::string memorySearchText(const Memory& m) {
  return strings::Join({m.name, m.title, NormalizeType(m.type), m.description, m.body}, "\n");
}

constexpr std::string_view kNoMatchAdvice =
    "0 results does not prove the fact was never recorded. Try:\n"
    "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of a long generic "
    "sentence.\n"
    "2. For exact literals that punctuation splits (URLs, ports, file paths, command flags), search one "
    "distinctive token or inspect the memory directory directly.\n"
    "3. For verbatim original wording or exact command output, use the history tool; saved memories may "
    "paraphrase.";

}  // namespace

// type_filter is compared as given, so it must already be trimmed and lower-case: "user" finds a
// memory typed " User ", while "User" finds none. A memory of unknown type counts as "project".
std::vector<Memory> filterMemories(std::vector<Memory> memories, std::string_view type_filter) {
  if (type_filter.empty()) return memories;
  std::erase_if(memories, [&](const Memory& m) { return NormalizeType(m.type) != type_filter; });
  return memories;
}

Result<std::vector<memoryHit>> searchMemories(const Context& ctx, const Store& store, std::string_view query,
                                              int64_t limit, std::string_view type_filter) {
  std::string_view trimmed = strings::TrimSpace(query);
  if (trimmed.empty()) return Fail(Error::New("query is required"));
  std::vector<std::string> terms = TRY(retrieval::QueryTerms(trimmed));
  std::vector<memoryDoc> docs;
  int64_t total = 0;
  for (Memory& m : filterMemories(store.List(), type_filter)) {
    TRY(ctx.Err());
    memoryDoc doc;
    doc.text = memorySearchText(m);
    std::vector<std::string> tokens = retrieval::Tokens(doc.text);
    if (tokens.empty()) continue;
    doc.path = store.Path(m.name);
    doc.counts = retrieval::Counts(tokens);
    doc.length = static_cast<int64_t>(tokens.size());
    // m is moved from here, so its text and path have to be taken before this line.
    doc.memory = std::move(m);
    total += doc.length;
    docs.push_back(std::move(doc));
  }
  // Without documents the average below would divide by zero.
  if (docs.empty()) return std::vector<memoryHit>{};
  int64_t n = static_cast<int64_t>(docs.size());
  double average = static_cast<double>(total) / static_cast<double>(n);
  std::vector<retrieval::TermCounts> all_counts;
  all_counts.reserve(docs.size());
  for (const memoryDoc& d : docs) all_counts.push_back(d.counts);
  retrieval::TermCounts df = retrieval::DocumentFrequency(all_counts);
  std::vector<memoryHit> hits;
  for (memoryDoc& d : docs) {
    double score = retrieval::BM25Score(d.counts, d.length, terms, df, n, average);
    if (score <= 0) continue;
    std::string snippet = retrieval::MakeSnippet(d.text, trimmed, terms, kSnippetChars);
    hits.push_back({std::move(d.memory), std::move(d.path), score, std::move(snippet)});
  }
  // Store::List gives each name once, so the name settles every tie and equal scores come out in
  // the same order each time.
  std::sort(hits.begin(), hits.end(), [](const memoryHit& a, const memoryHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.memory.name < b.memory.name;
  });
  // With the cut at 0.15, a best score of 4.0 sets the bar at 0.6. The limit comes afterwards and
  // counts survivors: if 5 of 12 hits pass, a limit of 8 still gives 5.
  hits = retrieval::KeepTopRelativeScore(std::move(hits), [](const memoryHit& h) { return h.score; },
                                         retrieval::kRelativeScoreCut);
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

std::string formatMemoryHits(std::string_view query, const std::vector<memoryHit>& hits) {
  // Marshalled as a JSON string, so quotes and line breaks in the query are escaped and the
  // heading stays on one line.
  std::string quoted = MustMarshal(Json(std::string(query)));
  if (hits.empty()) return "No saved memories matched " + quoted + ".\n\n" + std::string(kNoMatchAdvice);
  std::string out = Sprintf("Memory search results for %s:\n", quoted);
  for (size_t i = 0; i < hits.size(); ++i) {
    const memoryHit& h = hits[i];
    out += Sprintf("\n%d. score=%.3f name=%s type=%s title=%s\n   description: %s\n   path: %s\n   snippet: %s\n",
                   i + 1, h.score, h.memory.name, NormalizeType(h.memory.type),
                   displayTitle(h.memory.title, h.memory.name), oneLine(h.memory.description), h.path, h.snippet);
  }
  out += "\nUse operation=\"read\" with a memory name to inspect the full saved fact.";
  return std::string(strings::TrimSpace(out));
}

std::string formatMemoryList(const Store& store, const std::vector<Memory>& memories, int64_t limit) {
  if (memories.empty()) return "No saved memories found.";
  std::string out = Sprintf("Saved memories in %s:\n", store.dir);
  for (size_t i = 0; i < memories.size() && static_cast<int64_t>(i) < limit; ++i) {
    const Memory& m = memories[i];
    out += Sprintf("- [%s](%s.md) type=%s - %s\n", displayTitle(m.title, m.name), m.name, NormalizeType(m.type),
                   oneLine(m.description));
  }
  return std::string(strings::TrimSpace(out));
}

std::string formatMemory(const Store& store, const Memory& m) {
  std::string out = Sprintf("Memory %s\ntitle: %s\ntype: %s\n", m.name, displayTitle(m.title, m.name),
                            NormalizeType(m.type));
  std::string description = oneLine(m.description);
  if (!description.empty()) out += Sprintf("description: %s\n", description);
  out += Sprintf("path: %s\n\n%s", store.Path(m.name), strings::TrimSpace(m.body));
  return std::string(strings::TrimSpace(out));
}

std::optional<Memory> readMemoryByName(const Store& store, std::string_view name) {
  std::string wanted = slug(name);
  if (wanted.empty()) return std::nullopt;
  auto m = loadMemory(store.Path(wanted));
  // A file that does not load and a file whose stored name has another slug both count as not
  // found, so a file lying under the wrong name is not returned as the memory asked for.
  if (!m || slug(m->name) != wanted) return std::nullopt;
  m->name = wanted;
  return *m;
}

}  // namespace kestrune::memory::detail
