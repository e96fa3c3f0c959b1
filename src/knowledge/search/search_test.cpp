// Ranked search through the program's assembled service over a real store: the
// request's errors with their texts, scopes, page sizes and cursors, exclusions and
// the synonym rescue, ordering and lineage grouping, the governance that hides and
// counts, the request filters, the page item that stands for a linked item, set
// relevance, and the watermark check against a commit landing mid-search.
#include "knowledge/search/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/search/terms.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsSearch =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::HitIDs;
using testing::Query;
using testing::SearchWorld;
using testing::WorldTime;
using Strings = std::vector<std::string>;

// Each case starts from a request that would pass and changes one field, so the error can come
// from that field alone. No objects are added: the refusals don't depend on what the store holds.
TEST(KnowledgeSearch, RefusesBadRequestsWithTheirTexts) {
  SearchWorld world;
  struct Case {
    std::function<void(SearchRequest&)> edit;
    std::string want;
  };
  // The cursor is read as a signed 64-bit number: 9223372036854775808 is one past the largest and
  // is refused, while 9223372036854775807 passes in the loop further down. A lone sign and a
  // fraction are refused too.
  const Case cases[] = {
      {[](SearchRequest& r) { r.query = "   "; }, "knowledge search requires a query"},
      {[](SearchRequest& r) { r.scope = "everything"; }, "unsupported knowledge search scope \"everything\""},
      {[](SearchRequest& r) { r.scope = "selected_sources"; }, "selected-source search requires sourceIds"},
      {[](SearchRequest& r) { r.cursor = "-1"; }, "knowledge search cursor is invalid"},
      {[](SearchRequest& r) { r.cursor = "abc"; }, "knowledge search cursor is invalid"},
      {[](SearchRequest& r) { r.cursor = "9223372036854775808"; }, "knowledge search cursor is invalid"},
      {[](SearchRequest& r) { r.cursor = "+"; }, "knowledge search cursor is invalid"},
      {[](SearchRequest& r) { r.cursor = "1.5"; }, "knowledge search cursor is invalid"},
  };
  for (const Case& c : cases) {
    SearchRequest r = Query("ocean");
    c.edit(r);
    auto got = world.Run(r);
    // This must stop the case: the next line reads the error, which a successful result doesn't
    // have.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The accepted forms: spaces around the number, a leading plus, and minus zero, which differs
  // from the refused "-1". The largest cursor lies far past the end of an empty store and still
  // gets an answer, not an error.
  for (std::string cursor : {" 0 ", "+3", "-0", "9223372036854775807"}) {
    SearchRequest r = Query("ocean");
    r.cursor = cursor;
    EXPECT_TRUE(world.Run(r)) << cursor;
  }
}

// Thirty matching items behind one source, one day apart.
class SearchPaging : public ::testing::Test {
 protected:
  // The time argument wraps after 27, so items 27 to 29 get the times of items 0 to 2. Tests on
  // this fixture should therefore compare counts, as the one below does, and not a strict order by
  // time.
  void SetUp() override {
    world.AddSource("s1");
    for (int i = 0; i < 30; ++i) {
      world.Add("knowledge_item", SearchWorld::Item(Sprintf("item-%02d", i), Sprintf("note %d", i),
                                                    "ocean notes", {"s1"}, WorldTime(1 + i % 27)));
    }
    world.Commit();
  }
  SearchWorld world;
};

// A cursor is the offset of the next hit as text: with 30 matches and the default page of 12, the
// first page ends at "12". The request names no project, so "current_project" is answered, and
// reported in the plan, as "all_knowledge".
TEST_F(SearchPaging, ScopePageSizesAndCursors) {
  SearchRequest r = Query("ocean", "current_project");
  SearchResponse first = world.MustRun(r);
  EXPECT_EQ(first.plan.scope, "all_knowledge");
  EXPECT_EQ(first.plan.explanation, "检索全部本地知识，并按来源血缘去重。");
  EXPECT_EQ(first.hits.size(), 12u);
  EXPECT_EQ(first.plan.matched_count, 30);
  EXPECT_EQ(first.plan.next_cursor, "12");
  EXPECT_TRUE(first.plan.truncated);
  EXPECT_EQ(first.plan.intent, "most_relevant");
  EXPECT_EQ(first.plan.source_count, 1);

  // From offset 24 six of the 30 hits are left, fewer than a page. The empty next cursor and the
  // cleared truncated flag are how a caller learns to stop.
  r.cursor = "24";
  SearchResponse last = world.MustRun(r);
  EXPECT_EQ(last.hits.size(), 6u);
  EXPECT_EQ(last.plan.next_cursor, "");
  EXPECT_FALSE(last.plan.truncated);

  // An offset past the last match is not an error: it gives an empty page that also reports no
  // more to fetch.
  r.cursor = "99";
  SearchResponse past = world.MustRun(r);
  EXPECT_TRUE(past.hits.empty());
  EXPECT_EQ(past.plan.returned_count, 0);
  EXPECT_FALSE(past.plan.truncated);

  // A limit of 0 leaves the size to the search: 12 hits normally, up to 240 when the query asks
  // for everything, so all 30 come back. An explicit limit replaces that choice, and 1000 is
  // accepted without making the request a "requested all" one.
  struct Case {
    std::string query;
    int64_t limit;
    bool all;
    size_t want_hits;
  };
  // "small notes" counts as asking for everything because "small" ends in "all" before a space; in
  // "installer" the same letters stand inside the word and don't count. These two rows pin where
  // the match ends, so change them together with requestsEverything.
  const Case cases[] = {
      {"show all notes", 0, true, 30}, {"small notes", 0, true, 30}, {"installer notes", 0, false, 12},
      {"所有 ocean", 0, true, 30},      {"ocean", 1000, false, 30},   {"ocean", 5, false, 5},
  };
  for (const Case& c : cases) {
    SearchRequest q = Query(c.query);
    q.limit = c.limit;
    SearchResponse got = world.MustRun(q);
    EXPECT_EQ(got.plan.requested_all, c.all) << c.query;
    EXPECT_EQ(got.plan.intent, c.all ? "all_related" : "most_relevant") << c.query;
    EXPECT_EQ(got.hits.size(), c.want_hits) << c.query;
  }
  // The capital letter shows that the words are matched without regard to case.
  EXPECT_TRUE(requestsEverything("Every note"));
  EXPECT_FALSE(requestsEverything("installer"));
}

TEST(KnowledgeSearch, ExclusionsAndTheSynonymRescue) {
  SearchWorld world;
  world.AddSource("s1");
  // Only i-sea and i-marine name the group of "海洋"; the rest match through "资料".
  const std::pair<const char*, const char*> items[] = {
      {"i-rocket", "资料 火箭发射"},    {"i-space", "资料 space station"}, {"i-sat", "资料 卫星 图像"},
      {"i-sea", "资料 火箭 海域 调查"}, {"i-marine", "资料 rocket marine"}, {"i-plain", "资料 潮汐"},
      {"i-spacex", "资料 spacex"},
  };
  for (const auto& [id, body] : items) world.Add("knowledge_item", SearchWorld::Item(id, id, body, {"s1"}));
  world.Commit();

  // The exclusion reaches the whole synonym group of "火箭": i-rocket holds the word itself, i-space
  // and i-sat hold relatives of it, and all three go. i-sea and i-marine also hold an excluded
  // word but are rescued, because they name something from the group of "海洋" that the query asks
  // for.
  SearchResponse got = world.MustRun(Query("海洋资料 排除火箭"));
  // The plan lists the term as the user gave it, without the synonyms that were excluded along
  // with it.
  EXPECT_EQ(got.plan.excluded_terms, Strings{"火箭"});
  Strings ids = HitIDs(got);
  // Sorted because this case checks which items survive, not how they rank.
  std::sort(ids.begin(), ids.end());
  // "spacex" is one token, not "space"; "海域" and "marine" are of the group of "海洋".
  EXPECT_EQ(ids, (Strings{"i-marine", "i-plain", "i-sea", "i-spacex"}));

  // Here the wanted word "航天" and the excluded "火箭" belong to one group. The exclusion must not
  // remove what the query itself asks for, so i-rocket stays although its body holds "火箭".
  SearchResponse same_group = world.MustRun(Query("航天资料 排除火箭"));
  ids = HitIDs(same_group);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "i-rocket"), ids.end());

  // With nothing but an exclusion in the query no wanted words would be left, so the whole text
  // stays as the first search term while "火箭" is still reported as excluded.
  SearchResponse only = world.MustRun(Query("排除火箭"));
  EXPECT_EQ(only.plan.excluded_terms, Strings{"火箭"});
  EXPECT_EQ(only.plan.expanded_terms.front(), "排除火箭");

  // Terms can also be excluded through the request's own field. The padded and the repeated entry
  // are both accepted, and i-plain, which matched through "资料", drops out because its body holds
  // "潮汐".
  SearchRequest r = Query("海洋资料");
  r.exclude_terms = {" 潮汐 ", "潮汐"};
  ids = HitIDs(world.MustRun(r));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "i-plain"), ids.end());
}

TEST(KnowledgeSearch, OrderingLineageAndMetadataHits) {
  SearchWorld world;
  world.AddSource("s1", {"read", "index"}, "lin-shared");
  world.AddSource("s2", {"read", "index"}, "lin-shared");
  world.AddSource("s3");
  // The three items have equal titles, bodies and sources, so their scores tie and the later rules
  // decide: the newer i-c comes first, then i-a before i-b by id. i-b is added before i-a so that
  // insertion order can't pass for the id rule.
  world.Add("knowledge_item", SearchWorld::Item("i-b", "x", "ocean", {"s3"}, WorldTime(5)));
  world.Add("knowledge_item", SearchWorld::Item("i-a", "x", "ocean", {"s3"}, WorldTime(5)));
  world.Add("knowledge_item", SearchWorld::Item("i-c", "x", "ocean", {"s3"}, WorldTime(7)));
  world.Commit();
  EXPECT_EQ(HitIDs(world.MustRun(Query("ocean"))), (Strings{"i-c", "i-a", "i-b"}));

  // Two different sources share one lineage. i-1 has the word in its title and twice in its body,
  // so it outranks i-2 and is the one kept; i-2 is counted as deduplicated, and the plan counts
  // one source for the remaining hit.
  SearchWorld lineage;
  lineage.AddSource("s1", {"read", "index"}, "lin-shared");
  lineage.AddSource("s2", {"read", "index"}, "lin-shared");
  lineage.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean ocean", {"s1"}));
  lineage.Add("knowledge_item", SearchWorld::Item("i-2", "other", "ocean", {"s2"}));
  lineage.Commit();
  SearchRequest r = Query("ocean");
  r.group_by_lineage = true;
  SearchResponse grouped = lineage.MustRun(r);
  EXPECT_EQ(HitIDs(grouped), Strings{"i-1"});
  EXPECT_EQ(grouped.plan.lineage_deduplicated, 1);
  EXPECT_EQ(grouped.plan.source_count, 1);

  SearchWorld meta;
  meta.AddSource("s1");
  // Neither the title nor the body holds "深海", so the tag is the only text that can match and the
  // metadata reason must come first. The body is 300 one-byte characters, longer than the 220 of
  // an excerpt, which forces the cut and the ellipsis.
  KnowledgeItem tagged = SearchWorld::Item("i-tag", "untitled", std::string(300, 'z'), {"s1"});
  tagged.tags = {"深海"};
  meta.Add("knowledge_item", tagged);
  meta.Commit();
  SearchResponse m = meta.MustRun(Query("深海"));
  ASSERT_EQ(m.hits.size(), 1u);
  EXPECT_EQ(m.hits[0].reasons.front(), "标签或来源匹配");
  EXPECT_EQ(m.hits[0].excerpt, std::string(220, 'z') + "…");
  // The hit carries its provenance: the source, its snapshot and its lineage. AddSource was given
  // no lineage here, so the world's own "lineage-s1" is expected.
  EXPECT_EQ(m.hits[0].source->id, "s1");
  EXPECT_EQ(m.hits[0].snapshot_id, "snap-s1");
  EXPECT_EQ(m.hits[0].lineage_id, "lineage-s1");
}

// One object per case, hidden by governance (counted) or not.
TEST(KnowledgeSearch, VisibilityHidesAndCounts) {
  // A row adds what it needs through build, adjusts the request through edit, and then states both
  // the blocked count and the hits. Both matter: an object that governance hides counts 1, while
  // one that merely misses a request filter gives no hits and counts 0.
  struct Case {
    std::string name;
    std::function<void(SearchWorld&)> build;
    std::function<void(SearchRequest&)> edit;
    int64_t blocked;
    Strings hits;
  };
  // Builds a world with one item on one source; a row overrides only the part it tests. The
  // returned function copies its captures because it runs after this call has ended, when
  // references to the parameters would dangle.
  auto item = [](std::function<void(KnowledgeItem&)> edit, std::vector<std::string> ops = {"read", "index"},
                 std::string type = "file", std::string content = "hello world") {
    return [=](SearchWorld& w) {
      w.AddSource("s1", ops, "", type, content);
      KnowledgeItem v = SearchWorld::Item("i-1", "ocean", "ocean notes", {"s1"});
      edit(v);
      w.Add("knowledge_item", v);
      w.Commit();
    };
  };
  // The page itself cites s1 while its claim rests on s2. Keeping them apart lets the barrier on
  // s2 show that a page is also hidden through the source of a claim it uses.
  auto page = [](std::function<void(WikiPage&, std::vector<Claim>&)> edit) {
    return [=](SearchWorld& w) {
      w.AddSource("s1");
      w.AddSource("s2");
      WikiPage p = SearchWorld::Page("p-1", "ocean page", {"s1"});
      std::vector<Claim> claims = {SearchWorld::MakeClaim("c-1", "p-1", "ocean", "is", "deep", "s2")};
      edit(p, claims);
      w.AddPage(p, claims);
      w.Commit();
    };
  };
  // A deletion job naming an object acts as the barrier on it. The job is committed after the
  // object, so the row tests hiding something that is already stored.
  auto bar = [](std::string object) {
    return [=](SearchWorld& w) {
      DeletionJob job = knowledge::testing::WorldJob("deletion-" + object, {object});
      w.Add("deletion_job", job);
      w.Commit();
    };
  };
  // Runs two builders on one world in the order given. Each commits for itself, so the second sees
  // what the first has stored.
  auto then = [](std::function<void(SearchWorld&)> a, std::function<void(SearchWorld&)> b) {
    return [=](SearchWorld& w) {
      a(w);
      b(w);
    };
  };
  auto none = [](SearchRequest&) {};
  auto nothing = [](KnowledgeItem&) {};
  const Case cases[] = {
      {"visible item", item(nothing), none, 0, {"i-1"}},
      {"visible page", page([](WikiPage&, std::vector<Claim>&) {}), none, 0, {"p-1"}},
      {"page without usable claims",
       page([](WikiPage&, std::vector<Claim>& c) { c[0].conflict_state = "suspected"; }), none, 1, {}},
      {"page of an older schema", page([](WikiPage& p, std::vector<Claim>&) { p.schema_id = "schema-old"; }), none,
       1, {}},
      {"barrier on the page", then(page([](WikiPage&, std::vector<Claim>&) {}), bar("p-1")), none, 1, {}},
      {"barrier on a usable claim's source", then(page([](WikiPage&, std::vector<Claim>&) {}), bar("s2")), none, 1,
       {}},
      {"barrier on the item's evidence", then(item(nothing), bar("ev-s1")), none, 1, {}},
      {"source without index", item(nothing, {"read"}), none, 1, {}},
      {"unreliable pdf text", item(nothing, {"read", "index"}, "pdf", "x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"), none, 1, {}},
      {"archived item", item([](KnowledgeItem& v) { v.lifecycle_state = "archived"; }), none, 1, {}},
      {"expired item", item([](KnowledgeItem& v) { v.validity_state = "expired"; }), none, 1, {}},
      {"draft page", page([](WikiPage& p, std::vector<Claim>&) { p.lifecycle_state = "draft"; }), none, 1, {}},
      {"item sharing a source with a draft page (the page counted, the item not)",
       then(page([](WikiPage& p, std::vector<Claim>&) { p.lifecycle_state = "draft"; }),
            [](SearchWorld& w) {
              // Alone this item would be a hit, as in the first row. Its one source is also the
              // draft page's, so the page stands for it: there is no hit, and the count is 1
              // rather than 2.
              w.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean notes", {"s1"}));
              w.Commit();
            }),
       none, 1, {}},
      {"item without sources",
       [](SearchWorld& w) {
         w.Add("knowledge_item", knowledge::testing::WorldItem("i-1", {}, {}));
         w.Commit();
       },
       none, 1, {}},
      {"suspected item", item([](KnowledgeItem& v) { v.conflict_state = "suspected"; }), none, 1, {}},
      {"suspected item, conflicted included", item([](KnowledgeItem& v) { v.conflict_state = "suspected"; }),
       [](SearchRequest& r) { r.include_conflicted = true; }, 0, {"i-1"}},
      {"tags fold and trim", item([](KnowledgeItem& v) { v.tags = {"ocean "}; }),
       [](SearchRequest& r) { r.tags = {"Ocean"}; }, 0, {"i-1"}},
      {"tags are whole", item([](KnowledgeItem& v) { v.tags = {"oceans"}; }),
       [](SearchRequest& r) { r.tags = {"Ocean"}; }, 0, {}},
      {"updatedBefore is inclusive", item(nothing), [](SearchRequest& r) { r.updated_before = WorldTime(2); }, 0,
       {"i-1"}},
      {"updatedAfter excludes older", item(nothing), [](SearchRequest& r) { r.updated_after = WorldTime(3); }, 0, {}},
      {"kinds", item(nothing), [](SearchRequest& r) { r.kinds = {"fact"}; }, 0, {}},
      {"project scope", item([](KnowledgeItem& v) { v.project_ids = {"proj-1"}; }),
       [](SearchRequest& r) {
         // With a project id the scope does filter, unlike the request without one in
         // SearchPaging. The item belongs to proj-1, so it is left out as a filter miss and not
         // counted as blocked.
         r.scope = "current_project";
         r.project_id = "proj-2";
       },
       0, {}},
      {"selected sources", item(nothing),
       [](SearchRequest& r) {
         // This scope needs both fields: without source ids the request is refused, as the first
         // test shows.
         r.scope = "selected_sources";
         r.source_ids = {"s1"};
       },
       0, {"i-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, because the rows reuse the same object ids and a barrier left by
    // one would hide the objects of the next.
    SearchWorld w;
    // The row is recognised by its name, so renaming it means changing this text as well. The
    // schema is added ahead of the builder so that it is there for the page that refers to it.
    if (c.name == "page of an older schema") {
      KnowledgeSchema old = BuiltInKnowledgeSchema();
      old.id = "schema-old";
      old.version -= 1;
      w.Add("knowledge_schema", old);
    }
    c.build(w);
    SearchRequest r = Query("ocean");
    c.edit(r);
    SearchResponse got = w.MustRun(r);
    EXPECT_EQ(got.plan.blocked_count, c.blocked);
    EXPECT_EQ(HitIDs(got), c.hits);
  }
}

// Both items cite s1, the page's source, so the page is the single hit and they don't appear
// beside it. Standing in for them is not blocking, hence the blocked count of 0.
TEST(KnowledgeSearch, APageStandsForTheItemsOfItsSources) {
  SearchWorld world;
  world.AddSource("s1");
  world.AddSource("s2");
  world.Add("knowledge_item", SearchWorld::Item("i-a", "ocean a", "ocean", {"s1"}));
  world.Add("knowledge_item", SearchWorld::Item("i-b", "ocean b", "ocean", {"s1"}));
  world.AddPage(SearchWorld::Page("p-1", "ocean page", {"s1"}),
                {SearchWorld::MakeClaim("c-2", "p-1", "ocean", "is", "deep", "s2"),
                 SearchWorld::MakeClaim("c-1", "p-1", "tide", "is", "high", "s2")});
  world.Commit();
  SearchResponse got = world.MustRun(Query("ocean"));
  ASSERT_EQ(HitIDs(got), Strings{"p-1"});
  const SearchHit& hit = got.hits[0];
  EXPECT_EQ(hit.object_type, "wiki_page");
  // The hit still carries one linked item's identity: of i-a and i-b it is i-b.
  EXPECT_EQ(hit.item.id, "i-b");
  EXPECT_EQ(hit.item.kind, "reference");
  // The body is made from the page's claims and not from the item's text "ocean". c-1 comes before
  // c-2 although they were added the other way round.
  EXPECT_EQ(hit.Body(), "tide is high\nocean is deep");
  // The sources are those of the claims, so s2 replaces the s1 that the item and the page cite.
  EXPECT_EQ(hit.item.source_ids, Strings{"s2"});
  // The body shows both claims, but the hit cites just the one that matches the query: c-2 speaks
  // of the ocean, c-1 of the tide.
  EXPECT_EQ(hit.claim_ids, Strings{"c-2"});
  EXPECT_EQ(hit.evidence_ids, Strings{"ev-s2"});
  EXPECT_EQ(got.plan.blocked_count, 0);
  ASSERT_TRUE(hit.wiki_page);
  EXPECT_EQ(hit.wiki_page->id, "p-1");
}

// The set has only a name, so a match must come from it. "ocean" shares no characters with "海洋资料"
// and matches through synonym expansion; an empty query matches nothing.
TEST(KnowledgeSearch, KnowledgeSetRelevance) {
  SearchWorld world;
  KnowledgeSet set;
  set.name = "海洋资料";
  EXPECT_TRUE(KnowledgeSetMatchesQuery(world.service(), "ocean", set));
  EXPECT_FALSE(KnowledgeSetMatchesQuery(world.service(), "", set));
  EXPECT_FALSE(KnowledgeSetMatchesQuery(world.service(), "火箭", set));
}

// A text's term counts, kept compactly for every later search, give BM25 the count the
// text holds for each query word: words spread over many distinct tokens, counts that
// need one, two and three bytes, and words the process knows that the text lacks
// (between ones it holds). With one document its length weighs nothing, so the
// lexical score is bm25 over the word's count alone.
TEST(KnowledgeSearch, TheLexicalScoreCountsEachWordOfALongText) {
  // Makes a distinct four-letter word from a number: 28 is 1 * 26 + 2, giving "zqbc". Equal
  // lengths mean that no word contains another. The first letter runs past 'z' from 676 on, so
  // kWords must stay below that.
  auto word = [](int i) { return "zq" + std::string(1, static_cast<char>('a' + i / 26)) + char('a' + i % 26); };
  constexpr int kWords = 200;
  {
    // Every word known to the process once, in order, before the text that holds
    // only the even ones is prepared.
    SearchWorld every;
    every.AddSource("s1");
    std::string all;
    for (int i = 0; i < kWords; ++i) all += word(i) + " ";
    every.Add("knowledge_item", SearchWorld::Item("i-all", "t", all, {"s1"}));
    every.Commit();
    every.MustRun(Query(word(0)));
  }
  // At seven bits to a byte 127 is the last count to fit in one, 128 the first to need two, and
  // 20000 is above 16383, the most that two can hold. The keys must be even, since the loop below
  // writes even words only; an even word not listed here occurs twice.
  const std::map<int, int64_t> counts = {{0, 1}, {36, 127}, {64, 128}, {100, 300}, {198, 20000}};
  SearchWorld world;
  world.AddSource("s1");
  std::string body;
  for (int i = 0; i < kWords; i += 2) {
    auto it = counts.find(i);
    const int64_t n = it == counts.end() ? 2 : it->second;
    for (int64_t k = 0; k < n; ++k) body += word(i) + " ";
  }
  world.Add("knowledge_item", SearchWorld::Item("i-1", "t", body, {"s1"}));
  world.Commit();
  // The bound includes kWords itself: word 200 is in neither text, so a query for a word that no
  // document has brought in is tried too.
  for (int i = 0; i <= kWords; ++i) {
    SCOPED_TRACE(word(i));
    SearchResponse r = world.MustRun(Query(word(i)));
    const bool held = i < kWords && i % 2 == 0;
    auto it = counts.find(i);
    const int64_t n = !held ? 0 : it == counts.end() ? 2 : it->second;
    const Strings q = {word(i)};
    // The expected score comes from the library's own bm25 and is compared exactly, without a
    // tolerance. A stored count that is off by one therefore shows, even at 20000.
    const double expected = n == 0 ? 0 : bm25(q, TokenFrequencies{{word(i), n}}, 1, {{word(i), 1}}, 1, 1);
    // Without this check a held word that found nothing would pass, as the loop below would have
    // no hits to look at. A word the text lacks may still bring a hit by other signals, but its
    // lexical score must be 0.
    if (held) {
      ASSERT_EQ(r.hits.size(), 1u);
    }
    for (const SearchHit& hit : r.hits) EXPECT_EQ(hit.lexical_score, expected);
  }
}

// "ocean" finds c-a despite the capital and c-b through its object, so the whole statement is
// searched. Excluding "rocket" drops c-b. When no claim matches, as with "volcano", all three come
// back, the excluded one included.
TEST(KnowledgeSearch, ClaimsForAHit) {
  const Claim a = SearchWorld::MakeClaim("c-a", "p", "Ocean", "depth", "4000m", "s");
  const Claim b = SearchWorld::MakeClaim("c-b", "p", "rocket", "launch", "ocean pad", "s");
  const Claim c = SearchWorld::MakeClaim("c-c", "p", "tide", "is", "high", "s");
  const Claim claims[] = {a, b, c};
  auto ids = [](const std::vector<Claim>& v) { return knowledge::testing::IDsOf(v); };
  EXPECT_EQ(ids(matchingClaimsForSearch(claims, Strings{"ocean"}, Strings{})), (Strings{"c-a", "c-b"}));
  EXPECT_EQ(ids(matchingClaimsForSearch(claims, Strings{"ocean"}, Strings{"rocket"})), Strings{"c-a"});
  EXPECT_EQ(ids(matchingClaimsForSearch(claims, Strings{"volcano"}, Strings{"rocket"})),
            (Strings{"c-a", "c-b", "c-c"}));
}

// A commit between the two watermark reads: of a searchable type it fails the search
// with nothing returned; of an event it changes nothing.
TEST(KnowledgeSearch, RefusesAnAnswerFromTwoStates) {
  SearchWorld world;
  world.AddSource("s1");
  world.Add("knowledge_item", SearchWorld::Item("i-1", "ocean", "ocean", {"s1"}));
  world.AddPage(SearchWorld::Page("p-1", "tide", {"s1"}), {SearchWorld::MakeClaim("c-1", "p-1", "tide", "is", "high", "s1")});
  world.Commit();
  // Changes the corpus after the search has read its first watermark. The page is saved again with
  // both claims, c-1 as well as the new one, so that it keeps the claim it already had.
  auto commit_claim = [&] {
    Claim c = SearchWorld::MakeClaim("c-new", "p-1", "ocean", "is", "wide", "s1");
    WikiPage p = SearchWorld::Page("p-1", "tide", {"s1"});
    world.AddPage(p, {SearchWorld::MakeClaim("c-1", "p-1", "tide", "is", "high", "s1"), c});
    world.Commit();
  };
  auto got = searchWithHook(world.service(), Query("ocean"), commit_claim);
  ASSERT_FALSE(got);
  // Checks the identity of the error apart from its text, because callers that retry, like the
  // stress test's readers, recognise it by identity.
  EXPECT_TRUE(got.error().Is(kErrSearchCorpusChanged));
  EXPECT_EQ(got.error().Text(), "knowledge corpus changed while searching; retry against one stable watermark");

  int n = 0;
  // The counter gives each event an id of its own, so a further call of the hook would add an
  // event and not write the same one again.
  auto commit_event = [&] {
    KnowledgeEvent e;
    e.id = Sprintf("event-%d", n++);
    e.kind = "query";
    e.summary = "looked";
    e.created_at = WorldTime(9);
    world.Add("knowledge_event", e);
    world.Commit();
  };
  auto fine = searchWithHook(world.service(), Query("ocean"), commit_event);
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_FALSE(fine->hits.empty());
}

// The service as the program opens it: the assembly fills the wiki listing, the
// usable projection and the watermark, and a capture's knowledge is found by search
// with the vault's own classifier screening the projection.
TEST(KnowledgeSearch, TheProgramsServiceFindsWhatACaptureSaved) {
  // Declared before the service so that it is destroyed after it; the directory must outlast the
  // store that is open inside it.
  fileutil::testing::TempDir dir;
  auto opened = assembly::OpenService(dir.path());
  ASSERT_TRUE(opened) << opened.error().Text();
  Service& service = **opened;
  // The hooks are checked first because two of them are called directly below, and an unfilled one
  // should fail here by name.
  ASSERT_TRUE(service.hooks().list_wiki_pages);
  ASSERT_TRUE(service.hooks().project_usable_wiki);
  ASSERT_TRUE(service.hooks().search_projection_watermark);
  capture::CaptureRequest request = capture::testing::FileRequest("Deploy on Fridays only after the freeze.");
  request.compile_literal = true;
  auto saved = capture::Capture(Context::Background(), service, request);
  ASSERT_TRUE(saved) << saved.error().Text();

  auto got = Search(service, Query("deploy fridays"));
  ASSERT_TRUE(got) << got.error().Text();
  // On failure the plan is printed, since it explains what was searched and how many objects were
  // blocked.
  ASSERT_FALSE(got->hits.empty()) << MustMarshal(Json(got->plan));
  EXPECT_NE(got->hits[0].Body().find("Fridays"), std::string::npos);
  // Nothing has been committed since the search, so the watermark in its plan must equal the one
  // the service reports now.
  EXPECT_EQ(got->plan.watermark_sequence, *service.hooks().search_projection_watermark(service));
  EXPECT_TRUE(ReadSearchIndexStatus(service).current);
  auto pages = service.hooks().list_wiki_pages(service, ListOptions{});
  ASSERT_TRUE(pages) << pages.error().Text();
  EXPECT_EQ(pages->size(), 1u);
}

}  // namespace
}  // namespace kestrune::knowledge::search
