// The store of the knowledge search benchmarks: 5,000 items and 1,000 wiki pages of 10
// claims each over 100 sources, about 1% of the documents mentioning "ocean", made once
// per process in a temporary directory and removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/schema.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::search::bench {

// Builds one store per process on the first call of SearchBenchOpen and hands the same one to
// later calls. All records are gathered in one vector and committed together, so the store is
// filled in a single step. They refer to each other by ids spelled from fixed patterns: a source's
// id gives those of its snapshot and span, and items and claims cite the span by the same "ev-"
// prefix. A change to a pattern must therefore be made wherever it is spelled.
constexpr int kBenchItems = 5000;
constexpr int kBenchPages = 1000;
constexpr int kBenchClaimsPerPage = 10;
// Must be at least 2: SearchBenchOpen takes remainders by half of it.
constexpr int kBenchSources = 100;

struct SearchBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~SearchBenchWorld() {
    // The service is let go before its directory is deleted, and the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline const char* const kBenchWords[] = {"river", "知识", "notes", "deploy", "森林", "history", "garden", "城市", "music",
                                   "weather", "科学", "kitchen", "travel", "数据", "market", "family"};

inline std::string BenchText(int i) {
  std::string out;
  // A step of 3 over 16 words never repeats within 12 picks: i = 1 starts with entries 7, 10, 13,
  // 0. The text depends on i % 16 alone.
  for (int k = 0; k < 12; ++k) out += std::string(kBenchWords[(i * 7 + k * 3) % 16]) + " ";
  return out;
}

inline Source BenchSource(int i) {
  Source s = testing::ValidSource(Sprintf("src-%03d", i));
  s.authorized_ops = {"read", "index"};
  s.lineage_id = Sprintf("lineage-%03d", i);
  s.managed_asset.reset();
  s.superseded_managed_asset_ids.clear();
  return s;
}

// A source with the one snapshot and evidence span the benchmarks' items cite.
inline void AppendBenchSource(std::vector<CommitValue>& values, const Source& src) {
  // Ids derive from src.id, so appending the same source twice yields the same three ids again.
  Snapshot snap = testing::ValidSnapshot("snap-" + src.id, src.id);
  snap.content = "hello world";
  snap.content_hash = hashBytes(snap.content);
  EvidenceSpan ev = testing::ValidEvidenceSpan("ev-" + src.id, snap.id);
  // The range 0 to 1 of "hello world" is "h", the text hashed for the span; content, range and
  // hash must change together.
  ev.start = 0;
  ev.end = 1;
  ev.span_hash = hashBytes("h");
  values.push_back(*MakeCommitValue("source", src.id, src));
  values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
  values.push_back(*MakeCommitValue("evidence_span", ev.id, ev));
}

// When a setup step fails, the world comes back with a null service, so callers must check it
// before use.
inline SearchBenchWorld& SearchBenchOpen() {
  static SearchBenchWorld* world = [] {
    auto* w = new SearchBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-search-bench-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    auto service = assembly::OpenService(w->dir);
    if (!service) return w;
    if (!(*service)->EnsureKnowledgeSchema(Context::Background())) return w;
    std::vector<CommitValue> values;
    for (int s = 0; s < kBenchSources; ++s) AppendBenchSource(values, BenchSource(s));
    // Items draw on the first half of the sources, pages on the second half, so that
    // no page stands for an item.
    for (int i = 0; i < kBenchItems; ++i) {
      KnowledgeItem item = testing::ValidKnowledgeItem(Sprintf("item-%05d", i));
      // Item 123 cites src-023; each source of the first half gets 100 items.
      const std::string src = Sprintf("src-%03d", i % (kBenchSources / 2));
      item.source_ids = {src};
      item.evidence_ids = {"ev-" + src};
      item.title = Sprintf("note %d", i);
      // BenchText ends in a space, so "ocean" stands as its own word, in 50 of the 5,000 items.
      item.body = BenchText(i) + (i % 100 == 0 ? "ocean" : "");
      values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
    }
    for (int p = 0; p < kBenchPages; ++p) {
      WikiPage page = testing::ValidWikiPage(Sprintf("page-%04d", p));
      // Page 73 cites src-073: 50 + 73 % 50.
      const std::string src = Sprintf("src-%03d", kBenchSources / 2 + p % (kBenchSources / 2));
      page.source_ids = {src};
      page.title = Sprintf("page %d", p);
      page.current_revision_id = "rev-" + page.id;
      page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
      for (int c = 0; c < kBenchClaimsPerPage; ++c) {
        Claim claim = testing::ValidClaim(Sprintf("claim-%04d-%02d", p, c), page.id);
        claim.subject = kBenchWords[(p + c) % 16];
        claim.value = BenchText(p * 10 + c).substr(0, 40) + (p % 100 == 0 && c == 0 ? " ocean" : "");
        claim.source_ids = {src};
        claim.evidence_ids = {"ev-" + src};
        claim.qualifiers.clear();
        page.claim_ids.push_back(claim.id);
        values.push_back(*MakeCommitValue("claim", claim.id, claim));
      }
      WikiRevision rev = testing::ValidWikiRevision(page.current_revision_id, page.id);
      rev.schema_id = page.schema_id;
      values.push_back(*MakeCommitValue("wiki_revision", rev.id, rev));
      // Made after the claims loop, since the page's value must carry the complete claim_ids.
      values.push_back(*MakeCommitValue("wiki_page", page.id, page));
    }
    if (!commitValues(Context::Background(), (*service)->store(), "op-bench", "bench", values)) return w;
    w->service = std::move(*service);
    return w;
  }();
  return *world;
}

}  // namespace kestrune::knowledge::search::bench
