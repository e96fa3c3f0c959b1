/*
 * Checks the two lineage helpers: the count of distinct lineages against a table of id lists over
 * a small stored world, and the evidence list against claims built in memory. The four sources are
 * stored once and shared by all rows, and one of them is blocked before the first count. Since the
 * rows only read, their order does not matter.
 */
#include "knowledge/compile/lineage.h"

#include <gtest/gtest.h>

#include "knowledge/compile/compile_test_world.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::CompileWorld;
using testing::WorldSource;

// Lineages are counted once each, trimmed; what cannot be read (missing, blank id,
// behind a deletion) adds nothing, and nothing fails.
TEST(CompilationLineage, CountsDistinctLineagesOfReadableSources) {
  CompileWorld w;
  auto put = [&](std::string id, std::string lineage) {
    Source s = WorldSource(std::move(id));
    s.lineage_id = std::move(lineage);
    w.Put(s, {}, {});
  };
  put("source-a", "lineage-1");
  put("source-b", "  lineage-1 ");
  put("source-c", "lineage-2");
  put("source-e", "lineage-3");
  // The blocked source has a lineage no other source shares, so counting it by mistake would turn
  // the 1 of its row into a 2.
  w.Block({"source-e"});
  struct Case {
    std::vector<std::string> ids;
    int64_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{"source-a"}, 1},
      {{"source-a", "source-b"}, 1},
      {{"source-a", "source-b", "source-c"}, 2},
      {{"source-a", "source-a"}, 1},
      {{"source-e", "source-a"}, 1},
      {{"source-missing", "", "source-c"}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineageCountForSourceIDs(w.service(), c.ids), c.want) << ::testing::PrintToString(c.ids);
  }
}

TEST(CompilationLineage, EvidenceOfClaimsInClaimOrderEachOnce) {
  std::vector<AIWikiClaimProposal> claims(3);
  claims[0].evidence_ids = {"e2", " e1 ", ""};
  claims[1].evidence_ids = {};
  claims[2].evidence_ids = {"e1", "e3", "e2"};
  // The first claim gives e2 and then e1, trimmed, and its blank id is dropped. The last claim
  // adds only e3, because e1 and e2 are already listed and keep their first places.
  EXPECT_EQ(synthesisEvidenceIDs(claims), (std::vector<std::string>{"e2", "e1", "e3"}));
  EXPECT_TRUE(synthesisEvidenceIDs({}).empty());
}

}  // namespace
}  // namespace kestrune::knowledge::compile
