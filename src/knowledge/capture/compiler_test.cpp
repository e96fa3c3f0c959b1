/*
 * Exercises the literal compile against a store opened through ServiceWorld, plus its pure helpers
 * for sentences, overlap, slugs and summaries. CompileWorld holds one source and drives the cycle
 * of capture: AddSnapshot commits a snapshot with its span, Compile reads the store and returns a
 * result, Store commits that result. A compile sees earlier ones solely through the store, so
 * tests of repeats, revision chains and conflicts must call Store before the next Compile.
 * Snapshots of one world share its source's lineage and so land on the same wiki page.
 */
#include "knowledge/capture/compiler.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::capture {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsCompiler =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using knowledge::testing::ServiceWorld;
using knowledge::testing::WorldTime;

// One source of lineage "lineage-1" in a real store with the schema installed;
// snapshots are added and compiles stored through real commits.
class CompileWorld {
 public:
  // Keeps a copy of the committed source, because compileCapture takes the source as an argument.
  // Its lineage is what the page id is derived from, so snapshots added later become revisions of
  // one page instead of pages of their own.
  CompileWorld() {
    Source s = knowledge::testing::WorldSource("source-1");
    s.lineage_id = "lineage-1";
    source_ = s;
    world_.Add("source", s);
    world_.Commit();
    service_ = world_.Open();
    auto schema = service_->EnsureKnowledgeSchema(Context::Background());
    // The streamed message is evaluated on failure alone, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(schema.has_value()) << schema.error().Text();
  }
  Service& service() { return *service_; }
  const Source& source() const { return source_; }

  // The two inputs compileCapture needs besides the text, already committed when AddSnapshot
  // returns without a test failure.
  struct Captured {
    Snapshot snapshot;
    EvidenceSpan span;
  };
  // A snapshot of content and the capture's span over [start, end) (all by default).
  Captured AddSnapshot(const std::string& id, const std::string& content, int64_t start = 0, int64_t end = -1,
                       std::string role = "") {
    // Offsets are bytes, not characters; a negative end stands for the end of the content.
    if (end < 0) end = static_cast<int64_t>(content.size());
    Captured c;
    c.snapshot = knowledge::testing::WorldSnapshot(id, source_.id, content);
    // The id has the form the compile gives its sentence spans, the snapshot id with "start:end".
    // A sentence filling the whole range therefore shares this id, which the exact-span case
    // relies on.
    c.span.id = stableID("evidence", {id, Sprintf("%d:%d", start, end)});
    c.span.snapshot_id = id;
    c.span.start = start;
    c.span.end = end;
    c.span.line_start = 1;
    c.span.line_end = 1;
    c.span.speaker_role = std::move(role);
    // Reads the role back from the span, since the parameter was moved from on the line above.
    c.span.aggregate = c.span.speaker_role == "mixed";
    c.span.span_hash = hashBytes(content.substr(start, end - start));
    auto snap = NewUpsert("snapshot", id, c.snapshot);
    auto span = NewUpsert("evidence_span", c.span.id, c.span);
    // EXPECT, as gtest's ASSERT macros need a function returning void. The test goes on after a
    // failure here, so the check below guards both dereferences.
    EXPECT_TRUE(snap.has_value() && span.has_value()) << id;
    if (snap && span) Commit({*snap, *span});
    return c;
  }
  // With spans left empty the capture's own span is the one compiled; passing message spans
  // replaces it.
  Result<literalCompilation> Compile(const Captured& c, const CaptureRequest& request, const Time& now,
                                     std::span<const EvidenceSpan> spans = {}) {
    // Cut by the span's byte range, so the span must lie inside the content: a start beyond the
    // end makes substr throw.
    const std::string text = c.snapshot.content.substr(c.span.start, c.span.end - c.span.start);
    return compileCapture(*service_, spans, text, request, source_, c.snapshot, c.span, now);
  }
  // Stores a compile the way capture does, in one commit.
  void Store(const literalCompilation& compiled, std::string_view omit) {
    // omit is the id of the capture's span, which AddSnapshot has already stored.
    auto m = compiledProjectionMutations(omit, compiled);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    Commit(*m);
  }
  // Puts the whole list into one request, so page, claims and relations of a compile reach the
  // store in a single commit.
  void Commit(std::vector<Mutation> mutations) {
    CommitRequest r;
    r.reason = "compile test";
    r.mutations = std::move(mutations);
    auto got = service_->store().Commit(Context::Background(), r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }

 private:
  // Members are destroyed in reverse order, so service_ goes before the world that opened it.
  ServiceWorld world_;
  Source source_;
  std::unique_ptr<Service> service_;
};

// Anchors stay empty here; a case that needs them sets them on the returned request.
CaptureRequest Request(std::string title, std::string project = "", std::vector<std::string> tags = {}) {
  CaptureRequest r;
  r.source_type = "file";
  r.title = std::move(title);
  r.project_id = std::move(project);
  r.tags = std::move(tags);
  return r;
}

// Keeps the claims' order, so comparing two lists checks the sequence of sentences as well as
// their ids.
std::vector<std::string> ClaimIDs(const literalCompilation& c) {
  std::vector<std::string> ids;
  for (const Claim& claim : c.claims) ids.push_back(claim.id);
  return ids;
}

TEST(LiteralCompile, FirstCompileAndItsRepeat) {
  CompileWorld w;
  auto cap = w.AddSnapshot("snapshot-1", "Alpha is first. Beta is second!\nGamma third?");
  // Title, project and one tag carry blanks, and "t1" comes twice once trimmed. The checks below
  // expect the trimmed forms, with the first of equal tags kept.
  auto first = w.Compile(cap, Request("  Notes ", " p1 ", {"t1", " t1", "Notes"}), WorldTime(10));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const literalCompilation& c = *first;
  EXPECT_EQ(c.page.id, stableID("wiki", {"lineage-1"}));
  EXPECT_EQ(c.page.title, "Notes");
  EXPECT_EQ(c.page.project_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(c.page.tags, (std::vector<std::string>{"t1", "Notes"}));
  EXPECT_EQ(c.revision.revision, 1);
  EXPECT_EQ(c.revision.parent_revision_id, "");
  EXPECT_EQ(c.revision.change_summary, "从已保存的原始资料建立 Wiki");
  ASSERT_EQ(c.claims.size(), 3u);
  EXPECT_EQ(c.claims[0].value, "Alpha is first.");
  EXPECT_EQ(c.claims[1].value, "Beta is second!");
  EXPECT_EQ(c.claims[2].value, "Gamma third?");
  EXPECT_EQ(c.claims[0].predicate, "原文陈述");
  EXPECT_EQ(c.claims[0].subject, "Notes");
  // The third sentence starts after 15 bytes, a space, 15 bytes and a newline, at 32, and its 12
  // bytes end at 44.
  EXPECT_EQ(c.claims[2].evidence_ids,
            std::vector<std::string>{stableID("evidence", {"snapshot-1", "32:44"})});
  EXPECT_EQ(c.evidence.size(), 4u) << "the capture's span and one per sentence";
  // Index 0 is the capture's span, so 3 is the third sentence, which follows the newline.
  EXPECT_EQ(c.evidence[3].line_start, 2);
  // "t1" twice and "Notes" as title and tag: one entity each, Notes a tag.
  ASSERT_EQ(c.entities.size(), 2u);
  EXPECT_EQ(c.entities[0].canonical_name, "Notes");
  EXPECT_EQ(c.entities[0].kind, "tag");
  EXPECT_EQ(c.entities[1].kind, "tag");
  // Three claims, two entities and two more relations make seven. A revision with a parent adds a
  // supersedes_revision at the end, as the chain test shows.
  EXPECT_EQ(c.relations.size(), 2u + 3u + 2u);
  EXPECT_EQ(c.relations.front().type, "derived_from");
  EXPECT_EQ(c.derivation.parameters.at("knowledge_schema_version"), "2");
  EXPECT_TRUE(std::is_sorted(c.derivation.output_ids->begin(), c.derivation.output_ids->end()));
  EXPECT_EQ(c.derivation.output_hash, compiledOutputHash(c.claims, c.entities, c.page, c.revision));
  // Without this commit the repeat would find no page and could not carry over the creation time.
  w.Store(c, cap.span.id);

  // The same snapshot with the names already trimmed and a later clock: ids must not depend on
  // either, and creation times must come from the stored records.
  auto again = w.Compile(cap, Request("Notes", "p1", {"t1", "Notes"}), WorldTime(11));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->page.id, c.page.id);
  EXPECT_EQ(again->revision.id, c.revision.id);
  EXPECT_EQ(again->revision.revision, 1);
  EXPECT_EQ(again->revision.parent_revision_id, "");
  EXPECT_EQ(again->revision.change_summary, "从已保存的原始资料建立 Wiki") << "the page exists, its revision is 1";
  EXPECT_EQ(ClaimIDs(*again), ClaimIDs(c));
  EXPECT_EQ(evidenceIDs(again->evidence), evidenceIDs(c.evidence));
  EXPECT_TRUE(again->page.created_at.Equal(WorldTime(10)));
  for (const Claim& claim : again->claims) EXPECT_TRUE(claim.created_at.Equal(WorldTime(10)));
  EXPECT_TRUE(again->retired.empty());
  // Each restated sentence meets its stored siblings: all are the page title's
  // literal statements with other texts.
  EXPECT_EQ(again->conflict_count, 6);
}

// Builds three stored revisions in separate projects, then a fourth in the project of the third.
// The change of project decides whether an earlier claim is superseded or disputed.
TEST(LiteralCompile, RevisionChainRetirementAndConflicts) {
  CompileWorld w;
  std::vector<std::string> revisions;
  for (int i = 1; i <= 3; ++i) {
    auto cap = w.AddSnapshot(Sprintf("snapshot-%d", i), Sprintf("Release %d ships soon.", i));
    auto c = w.Compile(cap, Request("Plan", Sprintf("p%d", i)), WorldTime(i));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->revision.revision, i);
    // In round 3 one claim is retired, not two: the claim of round 1 was stored as archived in
    // round 2 and is no longer active.
    if (i > 1) {
      EXPECT_EQ(c->revision.change_summary, Sprintf("根据来源新快照更新至第 %d 版", i));
      EXPECT_EQ(c->relations.back().type, "supersedes_revision");
      // Other projects: nothing conflicts, the earlier claim is retired for the new one.
      ASSERT_EQ(c->retired.size(), 1u);
      EXPECT_EQ(c->retired[0].lifecycle_state, "archived");
      EXPECT_EQ(c->retired[0].validity_state, "superseded");
      EXPECT_EQ(c->retired[0].superseded_by, c->claims[0].id);
    }
    revisions.push_back(c->revision.id);
    // Storing inside the loop gives the next round its parent revision and the active claim it
    // retires.
    w.Store(*c, cap.span.id);
  }

  // Same project as the last: its stored claim conflicts, stays active and suspected.
  auto cap = w.AddSnapshot("snapshot-4", "Ships in May. Release 3 ships late.");
  auto c = w.Compile(cap, Request("Plan", "p3"), WorldTime(4));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->revision.revision, 4);
  EXPECT_EQ(c->revision.parent_revision_id, revisions[2]);
  EXPECT_EQ(c->revision.change_summary, "根据来源新快照更新至第 4 版");
  const Relation& last = c->relations.back();
  EXPECT_EQ(last.type, "supersedes_revision");
  EXPECT_EQ(last.from_id, c->revision.id);
  EXPECT_EQ(last.to_id, revisions[2]);
  EXPECT_TRUE(last.evidence_ids.empty());
  // Both new sentences meet the one active claim of p3, "Release 3 ships soon.", so there are two
  // conflicts but a single update. The claims of p1 and p2 take no part.
  EXPECT_EQ(c->conflict_count, 2);
  EXPECT_EQ(c->conflicts.size(), 2u);
  EXPECT_EQ(c->conflict_updates.size(), 1u);
  EXPECT_EQ(c->page.conflict_state, "suspected");
  ASSERT_EQ(c->retired.size(), 1u);
  // The retired list also holds a claim that is no longer stated but disputed. Its states tell the
  // outcome: it stays active and current and gets no successor, unlike those in the loop.
  const Claim& kept = c->retired[0];
  EXPECT_EQ(kept.lifecycle_state, "active");
  EXPECT_EQ(kept.validity_state, "current");
  EXPECT_EQ(kept.conflict_state, "suspected");
  EXPECT_EQ(kept.superseded_by, "");
  for (const Claim& claim : c->claims) EXPECT_EQ(claim.conflict_state, "suspected");
  EXPECT_EQ(c->derivation.output_hash, compiledOutputHash(c->claims, c->entities, c->page, c->revision))
      << "the hash covers the conflict marks";
  w.Store(*c, cap.span.id);
}

TEST(LiteralCompile, SentencesAndFallback) {
  CompileWorld w;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> values;
  };
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += Sprintf("Sentence %02d here. ", i);
  // The minimum of four characters decides the first two cases. "ab." and "cd!" have three each,
  // so no sentence is left and the whole passage becomes the claim; "3." has two and is dropped,
  // leaving "14 is pi.".
  const std::vector<Case> cases = {
      {"short sentences only: the untrimmed fallback", " ab. cd! \n", {" ab. cd! \n"}},
      {"a decimal is cut at its point", "3.14 is pi.", {"14 is pi."}},
      {"full-width marks", "第一句话。第二句话！问题在这里？", {"第一句话。", "第二句话！", "问题在这里？"}},
      {"no boundary at all", "just words", {"just words"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own snapshot id, and no compile is stored, so a case does not meet the
    // claims of those before it.
    auto cap = w.AddSnapshot(Sprintf("snapshot-s%d", ++n), c.content);
    auto got = w.Compile(cap, Request("T"), WorldTime(5));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    std::vector<std::string> values;
    for (const Claim& claim : got->claims) values.push_back(claim.value);
    EXPECT_EQ(values, c.values) << c.name;
  }
  // Bytes that are not UTF-8 count as one character each.
  const auto raw = extractLiteralClaims("ab\xff\xfe. x\xff.", 0);
  // "ab" with two stray bytes and the point counts five characters and is kept; "x", one stray
  // byte and the point count three and are dropped. The limit of 0 means 32.
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].text, "ab\xff\xfe.");
  EXPECT_EQ(extractLiteralClaims("One here. Two here. Three here.", 2).size(), 2u);

  auto cap = w.AddSnapshot("snapshot-forty", forty);
  auto got = w.Compile(cap, Request("T"), WorldTime(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->claims.size(), 32u);
  // Sentences are numbered from 0, so the 32nd and last one kept is number 31.
  EXPECT_EQ(got->claims.back().value, "Sentence 31 here.");

  // Two message spans of forty sentences each: 32 from each.
  const std::string both = forty + "\n\n" + forty;
  auto conv = w.AddSnapshot("snapshot-conv", both, 0, -1, "mixed");
  // These spans are handed to the call without being stored; AddSnapshot stored the span over the
  // whole conversation.
  std::vector<EvidenceSpan> spans(2);
  for (int i = 0; i < 2; ++i) {
    spans[i].id = Sprintf("evidence-m%d", i);
    spans[i].snapshot_id = "snapshot-conv";
    // One text is 40 × 18 = 720 bytes, so the second span starts at 722, after the two newlines,
    // and ends at 1442.
    spans[i].start = i == 0 ? 0 : static_cast<int64_t>(forty.size() + 2);
    spans[i].end = spans[i].start + static_cast<int64_t>(forty.size());
    spans[i].message_id = Sprintf("m%d", i);
    spans[i].speaker_role = i == 0 ? "user" : "mixed";
  }
  auto two = w.Compile(conv, Request("T"), WorldTime(5), spans);
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  // The limit of 32 applies to a span, not to the whole compile, so claims 0 to 31 come from the
  // first message and 32 to 63 from the second.
  ASSERT_EQ(two->claims.size(), 64u);
  EXPECT_EQ(two->claims[0].speaker_roles, std::vector<std::string>{"user"});
  EXPECT_TRUE(two->claims[40].speaker_roles.empty()) << "a mixed span gives no speaker role";
  // The two message spans come first and the capture's own span is absent; sentence evidence
  // starts at index 2 and takes over its message's id.
  EXPECT_EQ(two->evidence.size(), 2u + 64u);
  EXPECT_EQ(two->evidence[2].message_id, "m0");
}

TEST(LiteralCompile, EdgesOfTheCompile) {
  CompileWorld w;
  // A sentence covering the capture span exactly cites that span.
  auto exact = w.AddSnapshot("snapshot-exact", "The sky is blue.");
  auto got = w.Compile(exact, Request("T"), WorldTime(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->evidence.size(), 1u);
  EXPECT_EQ(got->claims[0].evidence_ids, std::vector<std::string>{exact.span.id});

  // No title and blank text: the fallback title; a fallback claim keeps a mixed role.
  auto blank = w.AddSnapshot("snapshot-blank", "  x ", 0, 2, "mixed");
  // The span covers the first two bytes, both blanks, so the compiled passage is blank although
  // the snapshot holds an "x".
  auto untitled = w.Compile(blank, Request(" \t "), WorldTime(5));
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ(untitled->page.title, "未命名知识");
  ASSERT_EQ(untitled->claims.size(), 1u);
  EXPECT_EQ(untitled->claims[0].value, "  ");
  EXPECT_EQ(untitled->claims[0].speaker_roles, std::vector<std::string>{"mixed"});
  // A fallback claim is identified by the capture's span, as there is no sentence range to use.
  EXPECT_EQ(untitled->claims[0].id, stableID("claim", {untitled->page.id, "snapshot-blank", blank.span.id}));

  // Tags: one of 81 characters gives no entity.
  const std::string long_tag(81, 'x');
  // Tags of 81 and 80 characters sit on either side of the length limit. " T " trims to the title
  // and merges with it, yet does not turn its kind into "tag".
  auto tagged = w.Compile(exact, Request("T", "", {long_tag, " T ", std::string(80, 'y')}), WorldTime(5));
  ASSERT_TRUE(tagged.has_value());
  ASSERT_EQ(tagged->entities.size(), 2u);
  EXPECT_EQ(tagged->entities[0].canonical_name, "T");
  EXPECT_EQ(tagged->entities[0].kind, "topic") << "the tag held blanks around it";
  EXPECT_EQ(tagged->entities[1].kind, "tag");

  // Anchors of the request place the sentences.
  auto anchored_snap = w.AddSnapshot("snapshot-anchor", "One two three. Four five six.");
  CaptureRequest anchored = Request("T");
  // The sentences cover bytes 0 to 14 and 15 to 29. The second lies within both anchors and takes
  // "section-2" with page 2; the first is covered by "chapter" alone.
  anchored.anchors = {{"chapter", 0, 29, 1}, {"section-2", 15, 29, 2}};
  auto placed = w.Compile(anchored_snap, anchored, WorldTime(5));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->evidence[1].structure_path, "chapter");
  EXPECT_EQ(placed->evidence[2].structure_path, "section-2");
  EXPECT_EQ(placed->evidence[2].page, 2);

  // A span outside the snapshot fails and gives nothing.
  const uint64_t before = w.service().GetStoreStatus().sequence;
  CompileWorld::Captured outside = exact;
  // The snapshot has 16 bytes. compileCapture is called directly here, because the bounds under
  // test are those of the span, while Compile would cut its text from them first.
  outside.span.end = 99;
  auto refused = compileCapture(w.service(), {}, "x", Request("T"), w.source(), outside.snapshot,
                                outside.span, WorldTime(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), Sprintf("capture evidence %s is outside snapshot bytes", exact.span.id));
  outside.span.start = -1;
  outside.span.end = 2;
  EXPECT_FALSE(compileCapture(w.service(), {}, "x", Request("T"), w.source(), outside.snapshot, outside.span,
                              WorldTime(5))
                   .has_value());
  // An unchanged sequence shows that the refused compiles committed nothing.
  EXPECT_EQ(w.service().GetStoreStatus().sequence, before);
}

TEST(LiteralCompile, RetirementNamesTheNearestClaim) {
  Claim old;
  old.value = "the cat sat on the mat";
  std::vector<Claim> candidates(3);
  candidates[0].id = "c0";
  candidates[0].value = "dogs bark";
  candidates[1].id = "c1";
  candidates[1].value = "the cat sat";
  candidates[2].id = "c2";
  candidates[2].value = "a cat sat there";
  // "the cat sat" shares three words with the old value and "a cat sat there" two, so the second
  // candidate wins whichever side is counted.
  EXPECT_EQ(nearestReplacement(candidates, old), "c1");
  old.value = "nothing in common";
  EXPECT_EQ(nearestReplacement(candidates, old), "c0") << "no threshold: the first on a tie";
  // Repeats count on the first side: both "a" are found, "b" is not, and the larger side has three
  // words. Swapping the arguments would give 1/3, so the measure is not symmetric.
  EXPECT_DOUBLE_EQ(tokenOverlap("a a b", "a c"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(tokenOverlap("  ", "a"), 0);
  EXPECT_DOUBLE_EQ(tokenOverlap("A  B", "b a"), 1);
}

TEST(LiteralCompile, SlugsAndSummaries) {
  const std::string id = "wiki-0123456789abcdef";
  EXPECT_EQ(wikiSlug(std::string(100, 'a'), id), std::string(64, 'a') + "-89abcdef");
  // With no usable character in the title, "knowledge" stands in for it before the id's tail.
  EXPECT_EQ(wikiSlug("!!!", id), "knowledge-89abcdef");
  EXPECT_EQ(wikiSlug("  Hello, World!  ", id), "hello-world-89abcdef");
  EXPECT_EQ(wikiSlug("项目 计划", id), "项目-计划-89abcdef");
  const std::string s120(120, 'x');
  EXPECT_EQ(summarizeLiteral(" " + s120 + " "), s120);
  // 122 characters collapse to exactly 120, which is still within the limit, so no "…" is added.
  EXPECT_EQ(summarizeLiteral(std::string(118, 'x') + " \n y"), std::string(118, 'x') + " y");
  // 122 characters; the cut at 120 leaves a blank at the end, which is trimmed before "…" is
  // added.
  const std::string s121 = std::string(119, 'x') + " yz";
  EXPECT_EQ(summarizeLiteral(s121), std::string(119, 'x') + "…") << "cut at 120, trimmed again";
  EXPECT_EQ(strings::RuneCount(summarizeLiteral(std::string(300, 'q'))), 121u);
  EXPECT_EQ(summarizeLiteral("a \n\t b"), "a b");
}

TEST(LiteralCompile, GoldenOutputHashAndProjection) {
  ServiceWorld world;
  auto service = world.Open();
  // Neither source nor snapshot is committed: the compile takes them as arguments and looks in the
  // store for earlier results.
  Source source = knowledge::testing::WorldSource("source-g");
  source.lineage_id = "lineage-g";
  Snapshot snap = knowledge::testing::WorldSnapshot("snapshot-g", "source-g", "Golden one. Golden two.");
  EvidenceSpan span;
  span.id = "evidence-capture";
  span.snapshot_id = snap.id;
  span.end = static_cast<int64_t>(snap.content.size());
  const Time now = Time::Date(2026, 1, 2, 3, 4, 5, 600);
  auto got =
      compileCapture(*service, {}, snap.content, Request("Golden", "p", {"tag"}), source, snap, span, now);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Pins the stored JSON forms and the derived ids together. A change to a field, to its encoding
  // or to how an id is made moves this hash, and then equal input no longer matches the hashes in
  // derivation runs already stored.
  EXPECT_EQ(got->derivation.output_hash, "812491fb1f9ef85bd9f128328fcefa2d1a1d30137da03257118b73d1b9492034");

  auto m = compiledProjectionMutations(span.id, *got);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  std::vector<std::string> order;
  for (const Mutation& x : *m) order.push_back(x.type + "/" + x.id);
  std::vector<std::string> want = {"wiki_page/" + got->page.id, "wiki_revision/" + got->revision.id,
                                   "derivation_run/" + got->derivation.id};
  for (const EvidenceSpan& e : got->evidence) {
    // The capture's span is among the evidence but left out of the mutations, so two sentence
    // spans remain.
    if (e.id != span.id) want.push_back("evidence_span/" + e.id);
  }
  for (const Claim& c : got->claims) want.push_back("claim/" + c.id);
  for (const Entity& e : got->entities) want.push_back("entity/" + e.id);
  for (const Relation& r : got->relations) want.push_back("relation/" + r.id);
  EXPECT_EQ(order, want);
  EXPECT_EQ(want.size(), 3u + 2u + 2u + 2u + 6u);

  // A compilation with nothing in it yields an error, so a caller does not get an empty list to
  // commit.
  auto empty = compiledProjectionMutations("", literalCompilation{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "Wiki projection produced no mutations");
}

}  // namespace
}  // namespace kestrune::knowledge::capture

namespace kestrune::knowledge::capture {
namespace {

// Hostile captured text through the store and the compile: either refused with a
// clear error and nothing written, or compiled and stored whole.
TEST(LiteralCompile, HostileTextIsRefusedOrStoredWhole) {
  // Grows by 30 bytes at a time to just over a megabyte. The sentences are identical, but their
  // byte ranges differ, and the compile stops at 32 of them.
  std::string huge;
  while (huge.size() < (size_t{1} << 20)) huge += "A long sentence that repeats. ";
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  // The text with a NUL is given its length, since a string built from the literal alone would end
  // after "Null ".
  const std::vector<Case> cases = {
      {"invalid UTF-8", "Bad \xff\xfe bytes here.", true},
      {"truncated sequence", "Cut \xe4\xbd here.", true},
      {"control characters", "Bell \x07 and escape \x1b[31m red. Next one.", false},
      {"a NUL byte", std::string("Null \0 inside text.", 20), false},
      {"a megabyte", huge, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new world per case keeps each compile the first of its lineage, with no earlier page or
    // claims to meet.
    CompileWorld w;
    const std::string id = Sprintf("snapshot-h%d", ++n);
    const uint64_t before = w.service().GetStoreStatus().sequence;
    Snapshot snap = knowledge::testing::WorldSnapshot(id, "source-1", c.content);
    auto upsert = NewUpsert("snapshot", id, snap);
    if (c.refused) {
      // The refusal comes from building the upsert, before a commit or a compile is tried.
      ASSERT_FALSE(upsert.has_value()) << c.name;
      EXPECT_FALSE(upsert.error().Text().empty()) << c.name;
      EXPECT_EQ(w.service().GetStoreStatus().sequence, before) << c.name;
      continue;
    }
    ASSERT_TRUE(upsert.has_value()) << c.name << ": " << upsert.error().Text();
    // Builds its own upsert and commits it with the span; the one above served to test acceptance.
    auto cap = w.AddSnapshot(id, c.content);
    auto compiled = w.Compile(cap, Request("Hostile"), WorldTime(5));
    ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().Text();
    EXPECT_LE(compiled->claims.size(), 32u) << c.name;
    w.Store(*compiled, cap.span.id);
    WikiPage page;
    ASSERT_TRUE(w.service().store().Get("wiki_page", compiled->page.id, &page).has_value()) << c.name;
    // Read back from the store, the body must equal the content byte for byte, control characters
    // and NUL included, even where the claims cover just part of it.
    EXPECT_EQ(page.body, c.content) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::capture
