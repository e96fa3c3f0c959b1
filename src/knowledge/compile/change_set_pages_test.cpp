/*
 * Checks the helpers that prepare a change set's pages, mostly by comparing whole results with
 * literal expected values. The claim, rendering and relation cases build their records in memory;
 * only the provenance case needs a store with saved sources, snapshots and spans. Several
 * expectations fix exact bytes or order, so a change to trimming, list marks or the order of
 * relations shows up here even when the meaning stays the same.
 */
#include "knowledge/compile/change_set_pages.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "knowledge/compile/compile_test_world.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::CompileWorld;
using testing::WorldMust;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

AIWikiClaimProposal ImpactClaim(std::string subject, std::string predicate, std::string value) {
  AIWikiClaimProposal c;
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.value = std::move(value);
  return c;
}

TEST(AIWikiChangeSetPages, HighImpactClaims) {
  struct Case {
    AIWikiClaimProposal claim;
    bool want;
  };
  // "user account" is the telling pair: it is no identity subject as a whole, so it passes with
  // "shared" and is caught only when the value mentions a permission. Other rows show that case,
  // tabs and repeated blanks do not hide a match.
  const Case cases[] = {
      {ImpactClaim(" User\t", "likes", "tea"), true},
      {ImpactClaim("我", "喜欢", "茶"), true},
      {ImpactClaim("Current   User", "is", "here"), true},
      {ImpactClaim("user account", "is", "shared"), false},
      {ImpactClaim("user account", "has", "a permission set"), true},
      {ImpactClaim("vault", "stores", "the PassWords"), true},
      {ImpactClaim("设置", "包含", "用户  偏好"), true},
      {ImpactClaim("admin", "may", "reach authorized accounts"), true},
      {ImpactClaim("deploys", "run at", "noon"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(highImpactAIWikiClaim(c.claim), c.want) << c.claim.subject << " " << c.claim.value;
  AIWikiClaimProposal qualified = ImpactClaim("deploys", "run at", "noon");
  // Sensitive words that stand only in a qualifier do not count.
  qualified.qualifiers = {{"password", "user"}};
  EXPECT_FALSE(highImpactAIWikiClaim(qualified));
}

TEST(AIWikiChangeSetPages, RenderedMarkdown) {
  // The last field lists the claims a block states. The quote states claim 0 and the numbered list
  // claim 1, which the held-back sets below rely on; the other blocks state none and are never
  // left out.
  const std::vector<AIWikiBlock> blocks = {
      {"paragraph", "Overview", "Deploys run at noon.", {}},
      {"quote", "", "first line\nsecond line", {0}},
      {"bullet_list", "Steps", "- build\n -keep\n\n--twice", {}},
      {"numbered_list", "", "one\n2. two", {1}},
      {"table", "", "| a | b |\n|---|---|\n| 1 | <b> |", {}},
      {"heading", "", "Plain heading text", {}},
  };
  // The third line of the bullet list is empty and still becomes an item, "- " with nothing after
  // it. Its trailing blank survives because only the outer ends of the finished body are trimmed.
  const std::string all =
      "## Overview\n\nDeploys run at noon.\n\n> first line\n> second line\n\n## Steps\n\n- build\n\n- "
      "-keep\n\n- \n\n"
      "- -twice\n\n1. one\n\n2. 2. two\n\n| a | b |\n|---|---|\n| 1 | <b> |\n\nPlain heading text";
  EXPECT_EQ(renderAIWikiBlocks(blocks, nullptr), all);
  // Holding back claim 1 removes the numbered list alone; the quote for claim 0 stays.
  const std::set<int64_t> held{1};
  EXPECT_EQ(renderAIWikiBlocks(blocks, &held),
            "## Overview\n\nDeploys run at noon.\n\n> first line\n> second line\n\n## Steps\n\n- build\n\n- "
            "-keep\n\n- "
            "\n\n- -twice\n\n| a | b |\n|---|---|\n| 1 | <b> |\n\nPlain heading text");
  const std::set<int64_t> every{0, 1};
  // With both claims held back nothing is left, and the body is blank, without stray line breaks.
  EXPECT_EQ(renderAIWikiBlocks({blocks[1], blocks[3]}, &every), "");
  EXPECT_EQ(renderAIWikiBlocks({}, nullptr), "");
  // A held-back claim takes its block's heading with it.
  EXPECT_EQ(renderAIWikiBlocks({{"paragraph", "Secret", "x", {0}}, {"paragraph", "", "y", {}}}, &every), "y");
}

TEST(AIWikiChangeSetPages, ClaimProvenanceOverStoredSpans) {
  CompileWorld w;
  Source chat = WorldSource("source-chat", "conversation");
  Snapshot snap = WorldSnapshot(chat, "hello there friend of mine");
  chat.session_path = "/sessions/chat.jsonl";
  // A span over several speakers is an aggregate, the only kind that may be "mixed".
  auto span = [&](std::string id, std::string role, int64_t start) {
    // Each span covers five characters, from start up to but not including start + 5.
    EvidenceSpan e = WorldSpan(snap, std::move(id), start, start + 5, role == "mixed");
    e.speaker_role = std::move(role);
    return e;
  };
  Source note = WorldSource("source-note");
  Snapshot note_snap = WorldSnapshot(note, "plain note text");
  w.Put(chat, {snap},
        {span("ev-user", "user", 0), span("ev-assistant", "assistant", 6), span("ev-none", "", 12),
         span("ev-mixed", "mixed", 18)});
  w.Put(note, {note_snap}, {WorldSpan(note_snap, "ev-note", 0, 5)});
  const std::string refused = "assistant-only evidence cannot become durable synthesized knowledge";
  struct Case {
    std::vector<std::string> evidence;
    std::string want;  // the error, or the sources and roles
  };
  // Assistant evidence passes only next to a span spoken by the user; a span without a speaker or
  // a mixed one is not enough. In the accepted rows the chat source is listed once, although
  // several spans come from it, and the order is that of first appearance.
  const Case cases[] = {
      {{"ev-assistant"}, refused},
      {{"ev-assistant", "ev-none"}, refused},
      {{"ev-assistant", "ev-mixed"}, refused},
      {{"ev-assistant", "ev-user", "ev-note"}, "source-chat,source-note|assistant,user"},
      {{"ev-mixed"}, "source-chat|"},
      {{"ev-none", "ev-note", "ev-user"}, "source-chat,source-note|user"},
  };
  // Errors and results are turned into one text, so a single comparison serves both kinds of row.
  for (const Case& c : cases) {
    auto got = changeSetClaimProvenance(w.service(), c.evidence);
    const std::string text =
        got ? strings::Join(got->source_ids, ",") + "|" + strings::Join(got->speaker_roles, ",")
            : got.error().Text();
    EXPECT_EQ(text, c.want) << strings::Join(c.evidence, ",");
  }
  // One missing span fails the whole claim, even when another was found.
  EXPECT_FALSE(changeSetClaimProvenance(w.service(), {"ev-user", "ev-missing"}).has_value());
}

TEST(AIWikiChangeSetPages, IntrinsicRelationsAndDerivationInputs) {
  const Time at = Time::Date(2026, 5, 1, 9, 0, 0, 0);
  WikiPage page;
  page.id = "wiki-page-1";
  page.source_ids = {"source-a", "source-b"};
  WikiRevision first;
  first.id = "revision-1";
  first.evidence_ids = {"ev-1", "ev-2", "ev-3"};
  Claim c1, c2;
  c1.id = "claim-1";
  c1.source_ids = {"source-a"};
  c1.evidence_ids = {"ev-1", "ev-2"};
  // Both claims cite source-a and share ev-2, so the relation to source-a must list ev-2 once. No
  // claim cites source-b, whose relation is expected with no evidence.
  c2.id = "claim-2";
  c2.source_ids = {"source-a"};
  c2.evidence_ids = {"ev-2", "ev-3"};
  const std::vector<Relation> got = changeSetIntrinsicRelations({c1, c2}, at, page, first);
  std::vector<std::string> shape;
  for (const Relation& r : got) {
    shape.push_back(r.from_id + " " + r.type + " " + r.to_id + " [" + strings::Join(r.evidence_ids, ",") +
                    "]");
    EXPECT_EQ(r.confidence, 1.0);
    EXPECT_EQ(r.state, "confirmed");
    EXPECT_EQ(r.created_at, at);
    EXPECT_TRUE(r.id.starts_with("relation-")) << r.id;
    EXPECT_FALSE(validateIdentifier(r.id));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "wiki-page-1 derived_from source-a [ev-1,ev-2,ev-3]",
                       "wiki-page-1 derived_from source-b []",
                       "wiki-page-1 has_revision revision-1 [ev-1,ev-2,ev-3]",
                       "wiki-page-1 contains_claim claim-1 [ev-1,ev-2]",
                       "wiki-page-1 contains_claim claim-2 [ev-2,ev-3]",
                   }));
  // Built an hour later, the relation keeps its id, because the time is no part of it.
  EXPECT_EQ(changeSetIntrinsicRelations({c1, c2}, at.Add(std::chrono::hours(1)), page, first)[0].id,
            got[0].id);
  WikiRevision second = first;
  second.id = "revision-2";
  second.parent_revision_id = "revision-1";
  const std::vector<Relation> later = changeSetIntrinsicRelations({c1}, at, page, second);
  // Two sources, one revision, one claim and one replaced revision make five.
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later.back().type, "supersedes_revision");
  EXPECT_EQ(later.back().from_id, "revision-2");
  EXPECT_EQ(later.back().to_id, "revision-1");
  EXPECT_TRUE(later.back().evidence_ids.empty());
  // Position 2 holds the relation to the revision, after the two for the sources. Its target
  // changed, so its id must change too.
  EXPECT_NE(later[2].id, got[2].id);  // another revision, another relation

  CompilationInputManifest m;
  auto unit = [](std::string source, std::string snapshot, std::vector<std::string> evidence) {
    CompilationSourceInput in;
    in.source_id = std::move(source);
    in.snapshot_id = std::move(snapshot);
    in.evidence_ids = std::move(evidence);
    return in;
  };
  m.source_ids = {"source-a"};
  // The padded ids " ev-2" and " snap-1 " must fall together with the plain ones and the blank one
  // must vanish. The unit of source-z counts although the manifest's source list does not name it,
  // since only the units are read.
  m.inputs = std::vector<CompilationSourceInput>{unit("source-a", "snap-1", {"ev-1", " ev-2"}),
                                                 unit("source-a", " snap-1 ", {"ev-2", ""}),
                                                 unit("source-z", "snap-9", {"ev-9"})};
  const DerivationInputs inputs = compilationDerivationInputs(m);
  EXPECT_EQ(inputs.snapshot_ids, (std::vector<std::string>{"snap-1", "snap-9"}));
  EXPECT_EQ(inputs.evidence_ids, (std::vector<std::string>{"ev-1", "ev-2", "ev-9"}));
}

}  // namespace
}  // namespace kestrune::knowledge::compile
