// The wiki pages as search sees them: the usable view of a page (live, undisputed
// claims in id order, disputed ones withheld, conflict notices with their subject and
// predicate), the governed page listing, and the conflict notices of a request.
#include "knowledge/search/wiki.h"

#include <gtest/gtest.h>

#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::SearchWorld;
using testing::WorldTime;
using Strings = std::vector<std::string>;

// Checks what a page shows of its claims at two levels. The projection test passes a page, a claim
// map and conflicts straight to projectUsableWiki, with no store. The listing and notice tests
// fill a SearchWorld, commit it and then query its service, so their sources, pages and conflicts
// must be committed before the first read. All of them build claims here, resting on source s1,
// and then change the one state under test.
Claim WikiClaim(std::string id, std::string page, std::string subject, std::string predicate = "is",
                std::string value = "v") {
  Claim c = SearchWorld::MakeClaim(std::move(id), std::move(page), std::move(subject), std::move(predicate),
                                   std::move(value), "s1");
  return c;
}

TEST(WikiUsableProjection, KeepsLiveUndisputedClaims) {
  WikiPage page = SearchWorld::Page("p-1", "Tides", {"s1"});
  ClaimsByID claims;
  auto put = [&](Claim c) { claims.emplace(c.id, std::move(c)); };
  put(WikiClaim("c-3", "p-1", "moon", "pulls", "water"));
  // The empty predicate leaves its two separators side by side, so the body line reads "- tide
  // high" with two spaces; the summary folds every run of whitespace, line breaks included, to one
  // space.
  put(WikiClaim("c-1", "p-1", "tide", "", "high"));
  Claim disputed = WikiClaim("c-2", "p-1", "Sea  Level", "rises");
  disputed.conflict_state = "suspected";
  put(disputed);
  Claim disputed2 = WikiClaim("c-4", "p-1", "sea level", "rises");
  disputed2.conflict_state = "confirmed_conflict";
  put(disputed2);
  Claim archived = WikiClaim("c-5", "p-1", "old");
  archived.lifecycle_state = "archived";
  put(archived);
  Claim scheduled = WikiClaim("c-6", "p-1", "later");
  scheduled.validity_state = "scheduled";
  put(scheduled);
  // Listed by the page below but owned by another one, so it must count neither as usable nor as
  // disputed.
  put(WikiClaim("c-7", "p-other", "elsewhere"));
  // The order is deliberately not by id, since the result must be sorted, and c-missing has no
  // entry in the map: such an id is passed over without an error.
  page.claim_ids = {"c-3", "c-1", "c-2", "c-4", "c-5", "c-6", "c-7", "c-missing"};

  ClaimConflict conflict = knowledge::testing::ValidClaimConflict("conflict-1");
  conflict.claim_ids = Strings{"c-2", "c-4", "c-7"};
  // Counts as two: " ev-1" and "ev-1" are the same id once trimmed, and the blank one is dropped.
  // Likewise claim_count is 2 of the 3 claims named, as c-7 is not this page's.
  conflict.evidence_ids = Strings{" ev-1", "ev-1", "", "ev-2"};
  ClaimConflict unrelated = knowledge::testing::ValidClaimConflict("conflict-0");
  unrelated.claim_ids = Strings{"c-7"};
  const ClaimConflict conflicts[] = {conflict, unrelated};

  WikiUsableProjection view = projectUsableWiki(page, claims, conflicts);
  EXPECT_EQ(view.usable_claim_ids, (Strings{"c-1", "c-3"}));
  EXPECT_EQ(view.body, "- tide  high\n- moon pulls water");
  EXPECT_EQ(view.summary, "- tide high - moon pulls water");
  EXPECT_EQ(view.disputed_claim_ids, (Strings{"c-2", "c-4"}));
  EXPECT_EQ(view.conflict_ids, Strings{"conflict-1"});
  ASSERT_EQ(view.conflict_notices.size(), 1u);
  const WikiConflictNotice& n = view.conflict_notices[0];
  EXPECT_EQ(n.subject, "Sea  Level");  // equal once normalised: the first claim's
  EXPECT_EQ(n.predicate, "rises");
  EXPECT_EQ(n.claim_count, 2);
  EXPECT_EQ(n.evidence_count, 2);
  EXPECT_EQ(n.message, kConflictNoticeMessage);
  EXPECT_TRUE(view.has_conflicts);

  // Once the disputed claims no longer agree, the notice falls back to the page title as subject
  // and to a generic phrase as predicate.
  claims.at("c-4").subject = "ocean";
  claims.at("c-4").predicate = "falls";
  WikiConflictNotice mixed = projectUsableWiki(page, claims, conflicts).conflict_notices.at(0);
  EXPECT_EQ(mixed.subject, "Tides");
  EXPECT_EQ(mixed.predicate, "相关陈述");

  WikiUsableProjection without = projectUsableWiki(page, claims, {});
  // The disputed claims alone set the flag, even when no conflict record names them.
  EXPECT_TRUE(without.has_conflicts);
  EXPECT_TRUE(without.conflict_ids.empty());

  WikiPage empty = SearchWorld::Page("p-2", "Empty", {"s1"});
  WikiUsableProjection none = projectUsableWiki(empty, claims, {});
  // An empty usable list is written as null and an empty body stays, while the summary, disputed
  // ids, conflict ids and notices are left out.
  EXPECT_EQ(MustMarshal(Json(none)), R"({"pageId":"p-2","title":"Empty","body":"","usableClaimIds":null,"hasConflicts":false})");
}

TEST(WikiPageListing, GovernsFiltersAndOrders) {
  SearchWorld w;
  w.AddSource("s1");
  // Without the index operation its page p-noindex stays out of every listing below, even with
  // archived and trashed pages included.
  w.AddSource("s-noindex", {"read"});
  auto page = [&](std::string id, std::string source, std::string lifecycle, Time updated,
                  std::vector<std::string> projects = {}) {
    WikiPage p = SearchWorld::Page(id, id, {source}, updated);
    p.lifecycle_state = std::move(lifecycle);
    p.project_ids = std::move(projects);
    w.AddPage(p, {WikiClaim("c-" + id, id, "s")});
  };
  page("p-new", "s1", "active", WorldTime(9), {"proj-1"});
  page("p-b", "s1", "active", WorldTime(5));
  // Same time as p-b and added after it, yet listed first: ties go by id.
  page("p-a", "s1", "active", WorldTime(5));
  page("p-draft", "s1", "draft", WorldTime(6));
  page("p-archived", "s1", "archived", WorldTime(7));
  page("p-trashed", "s1", "trashed", WorldTime(8));
  page("p-noindex", "s-noindex", "active", WorldTime(9));
  w.Commit();
  auto ids = [&](ListOptions o) {
    auto pages = ListWikiPages(w.service(), o);
    // A fatal assertion can't be used in a lambda that returns a value, so a failed listing is
    // reported here and compared as an empty list.
    EXPECT_TRUE(pages) << pages.error().Text();
    return knowledge::testing::IDsOf(pages.value_or(std::vector<WikiPage>{}));
  };
  EXPECT_EQ(ids({}), (Strings{"p-new", "p-a", "p-b"}));
  // Newest first, by times 9, 8, 7, 5, 5. The draft at 6 is missing because neither flag brings
  // drafts in.
  EXPECT_EQ(ids({.project_id = "", .include_archived = true, .include_trashed = true}),
            (Strings{"p-new", "p-trashed", "p-archived", "p-a", "p-b"}));
  EXPECT_EQ(ids({.project_id = "proj-1", .include_archived = false, .include_trashed = false}), Strings{"p-new"});
  // The stored job alone hides p-a; the page record itself is not touched.
  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-p-a", {"p-a"}));
  w.Commit();
  EXPECT_EQ(ids({}), (Strings{"p-new", "p-b"}));
}

TEST(WikiConflictNotices, FollowTheQuery) {
  SearchWorld w;
  w.AddSource("s1");
  Claim a = WikiClaim("c-a", "p-1", "launch date", "is", "monday");
  a.conflict_state = "suspected";
  Claim b = WikiClaim("c-b", "p-1", "launch date", "is", "friday");
  b.conflict_state = "suspected";
  w.AddPage(SearchWorld::Page("p-1", "Rocket schedule", {"s1"}), {a, b, WikiClaim("c-c", "p-1", "pad", "is", "39a")});
  ClaimConflict conflict = knowledge::testing::ValidClaimConflict("conflict-1");
  conflict.claim_ids = Strings{"c-a", "c-b"};
  conflict.evidence_ids = Strings{"ev-s1"};
  conflict.state = "suspected";
  w.Add("claim_conflict", conflict);
  w.Commit();
  struct Case {
    std::string query;
    size_t want;
  };
  // A query may match a claim's subject, its value or the page title, whatever the case and
  // spacing. A blank query gives no notices rather than all of them, and is no error.
  const Case cases[] = {{"launch date", 1}, {"friday", 1}, {"Rocket  Schedule", 1}, {"volcano", 0}, {"  ", 0}};
  for (const Case& c : cases) {
    SearchRequest r = testing::Query(c.query);
    auto got = relatedWikiConflictNotices(w.service(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.want) << c.query;
  }
  // A full search must carry the same notice in its response.
  SearchResponse response = w.MustRun(testing::Query("launch date"));
  ASSERT_EQ(response.conflict_notices.size(), 1u);
  EXPECT_EQ(response.conflict_notices[0].conflict_id, "conflict-1");
  EXPECT_EQ(response.conflict_notices[0].claim_count, 2);
}

}  // namespace
}  // namespace kestrune::knowledge::search
