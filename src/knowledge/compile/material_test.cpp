/*
 * Exercises the preparation of synthesis material from end to end, against a world that holds a
 * store, a service and a clock. Each test captures or writes its own sources, asks for material by
 * source, project or knowledge set, and compares spans, evidence lists, token totals or the exact
 * refusal text. Several tests change stored records between calls, so their statements depend on
 * order: a state has to be saved before the call that is meant to see it. Helpers at the top turn
 * a result into its error text and a material into its token total.
 */
#include "knowledge/compile/material.h"

#include <gtest/gtest.h>

#include "knowledge/compile/material_test_world.h"
#include "knowledge/token_budget.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::MaterialWorld;
using testing::WorldMust;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

// An unexpected success becomes a text of its own, so a refusal check fails with a readable
// mismatch and never reads an error that is not there.
std::string MaterialErrorText(const Result<AISynthesisMaterial>& got) {
  return got ? std::string("no error") : got.error().Text();
}

// Adds up the estimate of each span on its own; titles and structure paths are not counted.
int64_t MaterialTokens(const AISynthesisMaterial& m) {
  int64_t total = 0;
  for (const AISynthesisMaterialSpan& s : m.spans) total += estimateKnowledgeTokens(s.content);
  return total;
}

TEST(SynthesisMaterial, BudgetsAreClampedAndNeverExceeded) {
  // Division rounds down, so 10 characters give 2 tokens. For 3 characters it would give 0, which
  // is raised to 1.
  EXPECT_EQ(legacyCharacterBudgetToTokens(3), 1);
  EXPECT_EQ(legacyCharacterBudgetToTokens(10), 2);
  EXPECT_EQ(legacyCharacterBudgetToTokens(0), 0);
  EXPECT_EQ(legacyCharacterBudgetToTokens(-8), 0);

  MaterialWorld w;
  std::string long_text;
  // The text has to be longer than the 30000 token ceiling, or the clamped case would run out of
  // text before it ran out of budget.
  for (int i = 0; i < 36000; ++i) long_text += "知";  // one token a character
  const std::string id = w.Compiled(long_text, "Long").source_id;
  struct Case {
    int64_t tokens;
    int64_t want;
  };
  // Zero and negative budgets mean the default of 12000, 50000 is cut to the ceiling of 30000, and
  // 700 lies in range and is kept. The totals are exact because the text can be cut after any
  // character at one token each.
  for (const Case& c : {Case{0, 12000}, Case{-4, 12000}, Case{50000, 30000}, Case{700, 700}}) {
    AISynthesisMaterial m = WorldMust(w.Material({id}, "", c.tokens));
    EXPECT_EQ(MaterialTokens(m), c.want) << c.tokens;
  }
  // A budget of 3 characters becomes 1 token and so one character of text. Were it rounded to 0,
  // the call would fall back to the default and return 12000.
  AISynthesisMaterial tiny = WorldMust(PrepareAISynthesisMaterial(w.ctx(), w.service(), std::vector{id}, "", 3));
  EXPECT_EQ(tiny.spans.at(0).content, "知");
  AISynthesisMaterial by_default = WorldMust(PrepareAISynthesisMaterial(w.ctx(), w.service(), std::vector{id}, "", 0));
  EXPECT_EQ(MaterialTokens(by_default), 12000);
}

TEST(SynthesisMaterial, EqualInputsGiveByteIdenticalMaterial) {
  MaterialWorld w;
  const capture::CaptureResult a = w.Compiled("Deploys run at noon on Fridays.", "Deploys");
  // The padding is there to show that content reaches the model trimmed.
  const capture::CaptureResult b = w.Compiled("  The cache is flushed nightly.  ", "Cache");
  AISynthesisMaterial first = WorldMust(w.Material({}));
  AISynthesisMaterial again = WorldMust(w.Material({}));
  EXPECT_EQ(EncodeRecord(first), EncodeRecord(again));
  EXPECT_EQ(first.manifest_hash, aiSynthesisMaterialHash(first));
  std::vector<std::string> by_id = {a.source_id, b.source_id};
  // The boundary is an ordered set, so the expected ids are sorted and do not follow the order of
  // capture.
  std::ranges::sort(by_id);
  EXPECT_EQ(first.source_ids, by_id) << "without named sources, the boundary in byte order";
  // The padded capture's span and its compiled claim's span read alike once trimmed.
  ASSERT_EQ(first.spans.size(), 3u) << EncodeRecord(first);
  for (const AISynthesisMaterialSpan& span : first.spans) {
    EXPECT_EQ(span.content, span.title == "Cache" ? "The cache is flushed nightly." : "Deploys run at noon on Fridays.");
  }
  // Every id is made from content, so the same captures give the same bytes anywhere.
  EXPECT_EQ(first.manifest_hash, "6f86cc195bb523900c0766e20bb981a66766d2175b4a855913a642e2d002c832");
  AISynthesisMaterial changed = first;
  // One trailing space is enough to break the seal, since the hash covers the content byte for
  // byte.
  changed.spans[0].content += " ";
  EXPECT_NE(aiSynthesisMaterialHash(changed), first.manifest_hash);

  // A conversation's aggregate span never appears; its messages do.
  capture::CaptureRequest conv;
  conv.source_type = "conversation";
  conv.title = "Chat";
  conv.session_path = "/sessions/chat.jsonl";
  conv.compile_literal = true;
  conv.messages = {{"m1", "user", "Where are the logs kept?"}, {"m2", "assistant", "Under /var/log/app."}};
  const std::string chat = WorldMust(w.Capture(conv)).source_id;
  AISynthesisMaterial talk = WorldMust(w.Material({chat}));
  std::vector<std::string> contents;
  // Texts are gathered and searched one by one, so the test does not depend on the order of the
  // spans or on how many there are.
  for (const AISynthesisMaterialSpan& s : talk.spans) contents.push_back(s.content);
  EXPECT_NE(std::ranges::find(contents, "Where are the logs kept?"), contents.end());
  EXPECT_NE(std::ranges::find(contents, "Under /var/log/app."), contents.end());
  // The flag is read from the stored evidence because a material span does not carry it.
  for (const std::string& e : talk.evidence_ids) EXPECT_FALSE(w.Get<EvidenceSpan>("evidence_span", e).aggregate);
}

TEST(SynthesisMaterial, ScopeRefusalsNameTheSource) {
  MaterialWorld w;
  const std::string inside = w.Compiled("Inside the project boundary.", "Inside", "p1").source_id;
  const std::string other = w.Compiled("In another project.", "Other", "p2").source_id;
  // Saved without being compiled, so no item or page stands on this source and even the blank
  // project's boundary leaves it out.
  const std::string uncompiled = w.CaptureFile("Saved but never compiled.", "Saved");
  // The accepted case comes first, while the source still has its full authorisation; the edit
  // further down takes that away.
  EXPECT_TRUE(w.Material({inside}, "p1"));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string project;
    std::string want;
  };
  // Naming a source outside the boundary is refused with its id. Naming none in a project without
  // knowledge leaves no candidates, which has a message of its own.
  const Case cases[] = {
      {"another project's source", {other}, "p1", Sprintf("source %s is outside the selected knowledge scope", other)},
      {"a source behind no knowledge", {uncompiled}, "", Sprintf("source %s is outside the selected knowledge scope", uncompiled)},
      {"an empty project", {}, "p9", "AI knowledge organization requires at least one source in the selected scope"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaterialErrorText(w.Material(c.ids, c.project)), c.want) << c.name;

  // Reading alone is not enough, since indexing must be allowed as well. This was the only source
  // in p1, so the project is left with nothing to offer.
  w.EditSource(inside, [](Source& s) { s.authorized_ops = {"read"}; });
  EXPECT_EQ(MaterialErrorText(w.Material({}, "p1")),
            "AI knowledge organization requires at least one source in the selected scope")
      << "a stopped source backs no usable knowledge";
  // The blank project would otherwise admit this compiled source, so the refusal can only come
  // from the barrier.
  w.Block({other});
  EXPECT_EQ(MaterialErrorText(w.Material({other}, "")), Sprintf("source %s is behind an active deletion barrier", other));
}

TEST(SynthesisMaterial, UnreliablePDFTextIsSkippedUnlessNamed) {
  MaterialWorld w;
  // Gives the call without named sources something to return once the PDF is dropped.
  const std::string good = w.Compiled("Readable notes about the release.", "Good").source_id;
  // A PDF whose extracted text is mostly replacement characters.
  std::string garbage;
  for (int i = 0; i < 40; ++i) garbage += "\xEF\xBF\xBD";
  // The PDF is compiled like any other source, which puts it inside the boundary; otherwise its
  // absence would show only that it was out of scope.
  const std::string pdf = w.Compiled(garbage + " page", "Broken scan", "", "pdf").source_id;
  AISynthesisMaterial skipped = WorldMust(w.Material({}));
  EXPECT_EQ(skipped.source_ids, std::vector<std::string>{good});
  const std::string named = MaterialErrorText(w.Material({pdf}));
  // Just the start is compared, because the message goes on after this text.
  EXPECT_TRUE(named.starts_with(Sprintf("source %s has unreliable extracted PDF text", pdf))) << named;
}

TEST(SynthesisMaterial, AKnowledgeSetGivesItsSourcesWholeAndItsClaimsEvidence) {
  MaterialWorld w;
  // A source of the set itself, and one reached only through a claim of an older
  // snapshot of it.
  const capture::CaptureResult listed = w.Compiled("The set's own source text.", "Listed", "p1");
  const capture::CaptureResult claimed = w.Compiled("A claimed fact. Another sentence.", "Claimed", "p1");
  // The stored claim supplies the evidence ids expected later and serves as the template for the
  // disputed copy.
  auto claim = w.Get<Claim>("claim", claimed.claim_ids.at(0));
  KnowledgeSet set;
  set.id = "set-1";
  set.name = "Release";
  set.project_id = "p1";
  set.source_ids = {listed.source_id};
  set.materialized_object_ids = {claim.id};
  set.last_evaluated_sequence = w.store().Status().sequence;
  set.last_evaluated_at = w.clock().Now();
  // Everything else about the set is in order, so the first refusal can only come from this state.
  set.evaluation_state = "queued";
  set.created_at = w.clock().Now();
  set.updated_at = w.clock().Now();
  WorldMust(w.store().Save(w.ctx(), "", "set", "knowledge_set", set.id, set));
  auto for_set = [&](std::string project) {
    // The padded id must still find set-1, and a token budget of 0 selects the default.
    return PrepareAISynthesisMaterialForSetWithTokens(w.ctx(), w.service(), " set-1 ", project, 0);
  };
  EXPECT_EQ(MaterialErrorText(for_set("p1")), "knowledge set/set-1 is queued; wait for background organization to complete");
  set.evaluation_state = "complete";
  // Being complete is not enough: the set's watermark must also match the world's. With 77 against
  // 78 the set is stale, and setting the world back to 77 makes it usable without saving the set
  // again.
  set.evaluation_watermark = 77;
  WorldMust(w.store().Save(w.ctx(), "", "set done", "knowledge_set", set.id, set));
  w.SetWatermark(78);
  EXPECT_EQ(MaterialErrorText(for_set("p1")), "knowledge set/set-1 is stale; wait for background organization to complete");
  w.SetWatermark(77);
  EXPECT_EQ(MaterialErrorText(for_set("p2")), "knowledge set is outside the active project");
  // A blank project skips the project check that has just refused p2.
  AISynthesisMaterial m = WorldMust(for_set(""));
  EXPECT_EQ(m.knowledge_set_id, "set-1");
  EXPECT_EQ(m.manifest_hash, aiSynthesisMaterialHash(m));
  // The set's own sources come first, followed by those reached only through its objects.
  EXPECT_EQ(m.source_ids, (std::vector<std::string>{listed.source_id, claimed.source_id}));
  // The listed source contributes the evidence of its latest snapshot, the other source just what
  // its claim cites. Duplicates are dropped, as the preparation does.
  std::vector<std::string> want_evidence = {listed.evidence_id};
  want_evidence.insert(want_evidence.end(), claim.evidence_ids.begin(), claim.evidence_ids.end());
  EXPECT_EQ(m.evidence_ids, uniqueStrings(want_evidence));

  // A newer snapshot of the claimed source changes nothing: the claim's evidence is
  // read from the snapshot that holds it.
  Source claimed_source = w.Get<Source>("source", claimed.source_id);
  // The new snapshot is written without spans. If the claimed source were read from its latest
  // snapshot, the claim's evidence would be lost and the comparison of evidence ids below would
  // fail.
  w.Put(claimed_source, {WorldSnapshot(claimed_source, "A rewritten text of the source.", 2)}, {});
  AISynthesisMaterial later = WorldMust(for_set(""));
  for (const AISynthesisMaterialSpan& span : later.spans) {
    if (span.source_id != claimed.source_id) continue;
    EXPECT_EQ(span.snapshot_id, claimed.snapshot_id);
  }
  EXPECT_EQ(later.evidence_ids, m.evidence_ids);

  // Materialised objects that may not feed a model.
  struct Case {
    const char* name;
    // A function, not a plain id, so that each record is spoiled only when its case runs and not
    // while the table is being built.
    std::function<std::string()> object;
    std::string want;
  };
  const Case cases[] = {
      {"a disputed claim",
       [&] {
         // The claim is changed as a copy and saved under the same id, so the set's reference
         // still leads to it.
         Claim c = claim;
         c.conflict_state = "suspected";
         WorldMust(w.store().Save(w.ctx(), "", "dispute", "claim", c.id, c));
         return c.id;
       },
       Sprintf("knowledge set claim %s is not eligible for AI synthesis", claim.id)},
      {"an archived item",
       [&] {
         KnowledgeItem item = w.Get<KnowledgeItem>("knowledge_item", listed.knowledge_id);
         item.lifecycle_state = "archived";
         WorldMust(w.store().Save(w.ctx(), "", "archive", "knowledge_item", item.id, item));
         return item.id;
       },
       Sprintf("knowledge set object %s is not eligible for AI synthesis", listed.knowledge_id)},
      {"a page without usable claims",
       [&] {
         // The page itself stays active and current. Disputing all the claims of the capture
         // leaves it with none to draw on, which is a different refusal from that of an ineligible
         // page.
         for (const std::string& id : claimed.claim_ids) {
           Claim c = w.Get<Claim>("claim", id);
           c.conflict_state = "suspected";
           WorldMust(w.store().Save(w.ctx(), "", "dispute", "claim", c.id, c));
         }
         return claimed.wiki_page_id;
       },
       Sprintf("knowledge set page %s has no usable claims", claimed.wiki_page_id)},
  };
  for (const Case& c : cases) {
    // The list is replaced, not extended, so each refusal comes from one object. State and
    // watermark still match from above, and the call gets as far as the objects.
    set.materialized_object_ids = {c.object()};
    WorldMust(w.store().Save(w.ctx(), "", "objects", "knowledge_set", set.id, set));
    EXPECT_EQ(MaterialErrorText(for_set("p1")), c.want) << c.name;
  }
}

// A source written with spans of its own, backed by a copy of a compiled item.
void MaterialPutBacked(MaterialWorld& w, const capture::CaptureResult& seed, const Source& source,
                       const Snapshot& snapshot, const std::vector<EvidenceSpan>& spans) {
  w.Put(source, {snapshot}, spans);
  KnowledgeItem item = w.Get<KnowledgeItem>("knowledge_item", seed.knowledge_id);
  // A new id keeps the seed's own item in place. The copy inherits its active and current state,
  // and its source list is what brings the handwritten source into the boundary.
  item.id = "knowledge-" + source.id;
  item.source_ids = {source.id};
  // Needs at least one span, as front() on an empty vector is undefined.
  item.evidence_ids = {spans.front().id};
  WorldMust(w.store().Save(w.ctx(), "", "backed", "knowledge_item", item.id, item));
}

// The refusals of a set's objects and of its own sources that the case above leaves.
TEST(SynthesisMaterial, ASetsOtherObjectAndSourceRefusals) {
  MaterialWorld w;
  const capture::CaptureResult listed = w.Compiled("The set's own source text.", "Listed", "p1");
  const capture::CaptureResult stopped = w.Compiled("A source that is stopped later.", "Stopped", "p1");
  // Stored with neither snapshot nor spans, so there is nothing to read from it.
  Source bare = WorldSource("bare");
  w.Put(bare, {}, {});
  WikiPage archived = w.Get<WikiPage>("wiki_page", listed.wiki_page_id);
  archived.lifecycle_state = "archived";
  WorldMust(w.store().Save(w.ctx(), "", "archive", "wiki_page", archived.id, archived));
  w.EditSource(stopped.source_id, [](Source& s) { s.authorized_ops = {"read"}; });
  // Matches the watermark saved with each set below; any other value would end every case as
  // stale.
  w.SetWatermark(7);
  struct Case {
    const char* name;
    std::vector<std::string> sources, objects;
    std::string want;
  };
  // The third case passes a source id as an object: the lookup misses among items, pages and
  // claims in turn. A source named by the set is refused by name, whereas a project's boundary
  // just leaves a stopped one out.
  const Case cases[] = {
      {"an archived page", {listed.source_id}, {archived.id},
       Sprintf("knowledge set page %s is not eligible for AI synthesis", archived.id)},
      {"an object of no materialised kind", {listed.source_id}, {stopped.source_id},
       Sprintf("knowledge set materialized object %s is unavailable", stopped.source_id)},
      {"a source without read and index", {stopped.source_id}, {},
       Sprintf("source %s is not authorized for knowledge synthesis", stopped.source_id)},
      {"a source without a snapshot", {"bare"}, {}, "source bare has no readable evidence in the selected boundary"},
  };
  for (const Case& c : cases) {
    // Built afresh under the same id, so each case overwrites the last and inherits none of its
    // sources or objects.
    KnowledgeSet set;
    set.id = "set-1";
    set.name = "Release";
    set.project_id = "p1";
    set.source_ids = c.sources;
    set.materialized_object_ids = c.objects;
    set.evaluation_state = "complete";
    set.evaluation_watermark = 7;
    set.last_evaluated_sequence = w.store().Status().sequence;
    set.last_evaluated_at = w.clock().Now();
    set.created_at = w.clock().Now();
    set.updated_at = w.clock().Now();
    WorldMust(w.store().Save(w.ctx(), "", "set", "knowledge_set", set.id, set));
    EXPECT_EQ(MaterialErrorText(PrepareAISynthesisMaterialForSetWithTokens(w.ctx(), w.service(), "set-1", "p1", 0)),
              c.want)
        << c.name;
  }
}

TEST(SynthesisMaterial, WhiteSpaceSpansCostNothing) {
  MaterialWorld w;
  const capture::CaptureResult seed = w.Compiled("Seed text.", "Seed");
  Source gap = WorldSource("gap");
  Snapshot gap_snap = WorldSnapshot(gap, "alpha    beta");
  // The spans cover bytes 0 to 5, 5 to 9 and 9 to 13: "alpha", four spaces and "beta".
  MaterialPutBacked(w, seed, gap, gap_snap,
                    {WorldSpan(gap_snap, "gap-1", 0, 5), WorldSpan(gap_snap, "gap-2", 5, 9), WorldSpan(gap_snap, "gap-3", 9, 13)});
  // The budget is exactly the price of the two words. If the white space between them were
  // charged, too little would be left for "beta".
  const int64_t cost = estimateKnowledgeTokens("alpha") + estimateKnowledgeTokens("beta");
  AISynthesisMaterial m = WorldMust(w.Material({"gap"}, "", cost));
  EXPECT_EQ(m.evidence_ids, (std::vector<std::string>{"gap-1", "gap-3"}));
  EXPECT_EQ(MaterialTokens(m), cost);
  Source blank = WorldSource("blank");
  Snapshot blank_snap = WorldSnapshot(blank, "x   \n ");
  // Bytes 1 to 6 take in three spaces, a line break and a space, but not the "x". With its only
  // span blank, the source ends in an error and not in an empty material.
  MaterialPutBacked(w, seed, blank, blank_snap, {WorldSpan(blank_snap, "blank-1", 1, 6)});
  EXPECT_EQ(MaterialErrorText(w.Material({"blank"})), "selected sources have no verified evidence spans");
}

TEST(SynthesisMaterial, BlankSpansCostNothingAndCutSpansStayInBudget) {
  MaterialWorld w;
  const capture::CaptureResult a = w.Compiled("One two three four five six seven eight nine ten.", "Words");
  AISynthesisMaterial whole = WorldMust(w.Material({a.source_id}));
  const int64_t full = MaterialTokens(whole);
  // Keeps the reduced budget at 2 or more. At 0 or below it would select the default, and nothing
  // would be cut.
  ASSERT_GT(full, 4);
  AISynthesisMaterial cut = WorldMust(w.Material({a.source_id}, "", full - 3));
  EXPECT_LE(MaterialTokens(cut), full - 3);
  // A cut keeps the beginning of the span, so the shortened text must be a prefix of the whole.
  EXPECT_TRUE(whole.spans[0].content.starts_with(cut.spans[0].content));
}

}  // namespace
}  // namespace kestrune::knowledge::compile
