// The usable view of a wiki page over records in memory, case by case; the public
// projection of a stored page; and the conflict notices a search request gets.
#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/search/terms.h"
#include "knowledge/search/wiki_projection.h"
#include "knowledge/search/wiki_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Strings;
using testing::WikiWorld;
using testing::WorldTime;

// The states come from ValidClaim, which the cases below rely on as active, current and
// undisputed; a claim built here is usable unless one of the next two helpers changes it.
Claim ProjClaim(std::string id, std::string subject, std::string predicate = "is", std::string value = "v",
                std::string page = "p-1") {
  Claim c = knowledge::testing::ValidClaim(std::move(id), std::move(page));
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.value = std::move(value);
  return c;
}
// Any state may be passed, but the view withholds a claim only for "suspected" and
// "confirmed_conflict".
Claim ProjDisputed(Claim c, std::string state = "suspected") {
  c.conflict_state = std::move(state);
  return c;
}
Claim ProjWithStates(Claim c, std::string lifecycle, std::string validity) {
  c.lifecycle_state = std::move(lifecycle);
  c.validity_state = std::move(validity);
  return c;
}
// With the default evidence a notice of this conflict has an evidence count of 1.
ClaimConflict ProjConflict(std::string id, Strings claims, Strings evidence = {"e1"}) {
  ClaimConflict c = knowledge::testing::ValidClaimConflict(std::move(id));
  c.claim_ids = std::move(claims);
  c.evidence_ids = std::move(evidence);
  return c;
}
// The values are given by position, so this follows the field order of WikiConflictNotice. The
// page is fixed to p-1, the page under test.
WikiConflictNotice ProjNotice(std::string conflict, std::string subject, std::string predicate, int64_t claims,
                          int64_t evidence) {
  return {std::move(conflict), "p-1", std::move(subject), std::move(predicate), claims, evidence,
          std::string(kConflictNoticeMessage)};
}

TEST(WikiUsableProjectionCases, EachRuleOfTheView) {
  // The line "- s p " takes 6 characters, so the whole body has 136. A summary cut at 120 keeps
  // 114 of the x's and then adds the ellipsis.
  const std::string long_value(130, 'x');
  struct Case {
    const char* name;
    std::vector<Claim> claims;
    Strings page_claims;  // empty: the claims' ids in order
    std::vector<ClaimConflict> conflicts;
    // Compared as a whole, so a field that a case leaves out is expected to be empty or false.
    WikiUsableProjection want;
  };
  // Some rows turn on details of their data. "Active" with a capital is not live, because states
  // are compared exactly. Where subjects differ only in case and blanks, the conflict lists c-2
  // before c-1, so c-2's "launch date" is kept. In the last row k-2 names c-1 twice and a missing
  // claim, which counts 2; its evidence " e1", "e1", "" and "e2" also comes to 2; and k-1 gives no
  // notice, as c-9 belongs to another page.
  const Case cases[] = {
      {"no claims", {}, {}, {}, {.page_id = "p-1", .title = "Tides"}},
      {"all disputed, with conflicts",
       {ProjDisputed(ProjClaim("c-2", "tide")), ProjDisputed(ProjClaim("c-1", "tide"), "confirmed_conflict")},
       {},
       {ProjConflict("k-1", {"c-1", "c-2"})},
       {.page_id = "p-1",
        .title = "Tides",
        .disputed_claim_ids = {"c-1", "c-2"},
        .conflict_ids = {"k-1"},
        .conflict_notices = {ProjNotice("k-1", "tide", "is", 2, 1)},
        .has_conflicts = true}},
      {"all disputed, no conflicts given",
       {ProjDisputed(ProjClaim("c-1", "tide"))},
       {},
       {},
       {.page_id = "p-1", .title = "Tides", .disputed_claim_ids = {"c-1"}, .has_conflicts = true}},
      {"claims not live take no part",
       {ProjWithStates(ProjDisputed(ProjClaim("c-1", "a")), "archived", "current"),
        ProjWithStates(ProjClaim("c-2", "b"), "trashed", "current"), ProjWithStates(ProjClaim("c-3", "c"), "draft", "current"),
        ProjWithStates(ProjDisputed(ProjClaim("c-4", "d")), "active", "scheduled"),
        ProjWithStates(ProjClaim("c-5", "e"), "active", "expired"),
        ProjWithStates(ProjClaim("c-6", "f"), "active", "superseded"), ProjWithStates(ProjClaim("c-7", "g"), "Active", "current")},
       {},
       {ProjConflict("k-1", {"c-1", "c-4"})},
       {.page_id = "p-1", .title = "Tides"}},
      {"a claim of another page and a missing one are passed over",
       {ProjClaim("c-1", "tide", "is", "high"), ProjClaim("c-2", "moon", "is", "full", "p-other")},
       {"c-1", "c-2", "c-missing"},
       {},
       {.page_id = "p-1", .title = "Tides", .summary = "- tide is high", .body = "- tide is high",
        .usable_claim_ids = {"c-1"}}},
      {"lines in id order, an empty predicate leaves two spaces",
       {ProjClaim("c-b", "moon", "pulls", "water"), ProjClaim("c-a", " tide", "", "high "),
        ProjDisputed(ProjClaim("c-c", "sea"))},
       {},
       {},
       {.page_id = "p-1",
        .title = "Tides",
        .summary = "- tide high - moon pulls water",
        .body = "- tide  high\n- moon pulls water",
        .usable_claim_ids = {"c-a", "c-b"},
        .disputed_claim_ids = {"c-c"},
        .has_conflicts = true}},
      {"a long body's summary is cut at 120 characters",
       {ProjClaim("c-1", "s", "p", long_value)},
       {},
       {},
       {.page_id = "p-1",
        .title = "Tides",
        .summary = "- s p " + std::string(114, 'x') + "…",
        .body = "- s p " + long_value,
        .usable_claim_ids = {"c-1"}}},
      {"subjects equal but for case and blanks keep the first",
       {ProjDisputed(ProjClaim("c-1", "Launch  Date")), ProjDisputed(ProjClaim("c-2", "launch date"))},
       {},
       {ProjConflict("k-1", {"c-2", "c-1"})},
       {.page_id = "p-1",
        .title = "Tides",
        .disputed_claim_ids = {"c-1", "c-2"},
        .conflict_ids = {"k-1"},
        .conflict_notices = {ProjNotice("k-1", "launch date", "is", 2, 1)},
        .has_conflicts = true}},
      {"differing subjects give the title, differing predicates the fixed text",
       {ProjDisputed(ProjClaim("c-1", "launch", "is")), ProjDisputed(ProjClaim("c-2", "landing", "was"))},
       {},
       {ProjConflict("k-1", {"c-1", "c-2"})},
       {.page_id = "p-1",
        .title = "Tides",
        .disputed_claim_ids = {"c-1", "c-2"},
        .conflict_ids = {"k-1"},
        .conflict_notices = {ProjNotice("k-1", "Tides", "相关陈述", 2, 1)},
        .has_conflicts = true}},
      {"a conflict of other pages' claims gives no notice; evidence is counted once",
       {ProjDisputed(ProjClaim("c-1", "tide")), ProjDisputed(ProjClaim("c-9", "moon", "is", "v", "p-other"))},
       {},
       {ProjConflict("k-2", {"c-1", "c-1", "c-missing"}, {" e1", "e1", "", "e2"}), ProjConflict("k-1", {"c-9"})},
       {.page_id = "p-1",
        .title = "Tides",
        .disputed_claim_ids = {"c-1"},
        .conflict_ids = {"k-2"},
        .conflict_notices = {ProjNotice("k-2", "tide", "is", 2, 2)},
        .has_conflicts = true}},
  };
  for (const Case& c : cases) {
    WikiPage page = knowledge::testing::ValidWikiPage("p-1");
    page.title = "Tides";
    ClaimsByID claims;
    for (const Claim& cl : c.claims) {
      // Every claim goes into the map, those of other pages too, so that the projection has to
      // pass them over by their page_id.
      claims.emplace(cl.id, cl);
      if (c.page_claims.empty()) page.claim_ids.push_back(cl.id);
    }
    // A list given by the case replaces the derived one, which lets it name an id such as
    // c-missing that has no claim.
    if (!c.page_claims.empty()) page.claim_ids = c.page_claims;
    EXPECT_EQ(projectUsableWiki(page, claims, c.conflicts), c.want) << c.name;
  }
}

// A page the program wrote from its claims' lines reads, in an English interface,
// with each claim's stored words as a person reads them; any other text as written.
TEST(ShownClaimPageCases, OnlyLinesMadeFromThePagesClaims) {
  // Subject, predicate and value joined by single blanks, exactly as the projection writes a
  // claim's statement; one blank more and the lines below would no longer match.
  const std::string nine = "Harbour hours 原文陈述 The harbour closes at nine.";
  const std::string dusk = "Harbour hours 用户陈述 Dusk in winter.";
  const std::string nine_shown = "Harbour hours — in the source: The harbour closes at nine.";
  const std::string dusk_shown = "Harbour hours — in your words: Dusk in winter.";
  // The two predicates are stored words that have an English reading. The subjects and values read
  // the same in both languages.
  const std::vector<Claim> claims = {ProjClaim("c-1", "Harbour hours", "原文陈述", "The harbour closes at nine."),
                                     ProjClaim("c-2", "Harbour hours", "用户陈述", "Dusk in winter.")};
  struct Case {
    const char* name;
    std::string body, summary;
    std::vector<Claim> claims;
    std::string language;
    // An empty body or summary means that the stored text is shown unchanged, so {} expects no
    // rewording at all.
    ShownClaimPage want;
  };
  // A summary follows the body only where it equals the body's own. In the first row the lines are
  // joined by a blank, and the reworded summary has 109 characters, under the cut at 120, so no
  // ellipsis is expected. "Closing times" and "x" do not come from their bodies and stay as
  // stored. A statement with "Note: " before it or " (old)" after it is not a whole line and is
  // left alone.
  const Case cases[] = {
      {"a page rebuilt from its claims after a verdict", "- " + nine + "\n- " + dusk, "- " + nine + " - " + dusk, claims,
       "en", {"- " + nine_shown + "\n- " + dusk_shown, "- " + nine_shown + " - " + dusk_shown}},
      {"lines without the list mark", nine + "\n" + dusk, nine + " " + dusk, claims, "en",
       {nine_shown + "\n" + dusk_shown, nine_shown + " " + dusk_shown}},
      {"a summary the person wrote stays theirs", "- " + nine, "Closing times", claims, "en", {"- " + nine_shown, ""}},
      {"a line of the page's own around a statement", "Note: " + nine + "\n" + "- " + nine + " (old)", "x", claims, "en", {}},
      {"a line of the page's own beside a claim's", "The gate is locked.\n- " + nine, "x", claims, "en",
       {"The gate is locked.\n- " + nine_shown, ""}},
      {"the claim of another page", "- " + nine, "- " + nine,
       {ProjClaim("c-1", "Harbour hours", "原文陈述", "The harbour closes at nine.", "p-2")}, "en", {}},
      {"a predicate the model wrote", "- Harbour hours closes at nine", "- Harbour hours closes at nine",
       {ProjClaim("c-1", "Harbour hours", "closes at", "nine")}, "en", {}},
      {"a Chinese interface reads the stored words", "- " + nine, "- " + nine, claims, "zh", {}},
  };
  // The binary's other tests read the catalogue in the language it had.
  const std::string before(i18n::ActiveLanguage());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The language must be set before the call, because the stored words are looked up while
    // shownClaimPage runs.
    i18n::DetectLanguage(c.language);
    // Only the id, body and summary are filled in; shownClaimPage reads nothing else of the page.
    WikiPage page;
    page.id = "p-1";
    page.body = c.body;
    page.summary = c.summary;
    const ShownClaimPage got = shownClaimPage(page, c.claims);
    // A failed expectation does not leave the test, so the language is still put back after the
    // loop.
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.summary, c.want.summary);
  }
  i18n::DetectLanguage(before);
}

TEST(WikiUsableProjectionCases, TheJSONFormOfAnEmptyAndAFullView) {
  WikiUsableProjection empty{.page_id = "p-1", .title = "Tides"};
  // The empty summary and the empty conflict lists are left out of the JSON, while the body stays
  // as "" and the usable ids as null. Readers of this form can count on body, usableClaimIds and
  // hasConflicts being there.
  EXPECT_EQ(MustMarshal(Json(empty)), R"({"pageId":"p-1","title":"Tides","body":"","usableClaimIds":null,"hasConflicts":false})");
  WikiUsableProjection full{.page_id = "p-1",
                            .title = "T",
                            .summary = "- a b c",
                            .body = "- a b c",
                            .usable_claim_ids = {"c-1"},
                            .disputed_claim_ids = {"c-2"},
                            .conflict_ids = {"k-1"},
                            .conflict_notices = {ProjNotice("k-1", "s", "p", 1, 0)},
                            .has_conflicts = true};
  // An evidence count of 0 is written out, unlike an empty list.
  EXPECT_EQ(MustMarshal(Json(full)),
            std::string(R"({"pageId":"p-1","title":"T","summary":"- a b c","body":"- a b c","usableClaimIds":["c-1"],)") +
                R"("disputedClaimIds":["c-2"],"conflictIds":["k-1"],"conflictNotices":[{"conflictId":"k-1","pageId":"p-1",)" +
                R"("subject":"s","predicate":"p","claimCount":1,"evidenceCount":0,"message":")" +
                std::string(kConflictNoticeMessage) + R"("}],"hasConflicts":true})");
  // The JSON above is built from the constant and would follow any change to it; this line pins
  // the wording itself.
  EXPECT_EQ(kConflictNoticeMessage, "相关信息存在分歧，未作为确定事实使用；可打开知识页面比较证据。");
}

// Two pages share one conflict over disputed launch dates; the newer page is p-new.
class WikiNoticesTest : public ::testing::Test {
 protected:
  WikiNoticesTest() {
    w.AddSource("s1");
    w.AddSource("s2");
    auto page = [&](const std::string& id, const std::string& title, const std::string& source, Time updated,
                    Strings tags, const std::string& claim, const std::string& value) {
      WikiPage p = WikiWorld::Page(id, title, {source}, updated);
      p.tags = std::move(tags);
      // Each page gets one disputed claim about the launch date and one undisputed "pad" claim, so
      // its view has both a withheld and a usable part.
      w.AddPage(p, {ProjDisputed(WikiWorld::PageClaim(claim, id, "launch date", "is", value, source)),
                    WikiWorld::PageClaim("c-pad-" + id, id, "pad", "is", "39a", source)});
    };
    // The update times, 9 against 4, put p-new first in the listing, and so make it the page that
    // supplies the notice wherever both are related.
    page("p-new", "Rocket schedule", "s1", WorldTime(9), {"Space", "ops"}, "c-mon", "monday");
    page("p-old", "Harbour almanac", "s2", WorldTime(4), {"space"}, "c-fri", "friday");
    // One claim from each page: either page's notice counts one claim but both pieces of evidence.
    ClaimConflict k = ProjConflict("k-launch", {"c-mon", "c-fri"}, {"ev-s1", "ev-s2"});
    w.Add("claim_conflict", k);
    // It names the same two claims as k-launch, so if resolved conflicts were listed, the tests
    // that expect one notice would find two.
    ClaimConflict resolved = ProjConflict("k-resolved", {"c-mon", "c-fri"}, {"ev-s1"});
    resolved.state = "resolved";
    resolved.resolution = "kept monday";
    resolved.resolved_at = WorldTime(8);
    w.Add("claim_conflict", resolved);
    w.Commit();
  }
  // ASSERT macros need a function returning void, so an error is recorded with EXPECT and the
  // caller goes on with an empty list.
  std::vector<WikiConflictNotice> Notices(SearchRequest r) {
    auto got = relatedWikiConflictNotices(w.service(), r);
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(std::vector<WikiConflictNotice>{});
  }
  WikiWorld w;
};

TEST_F(WikiNoticesTest, OneNoticePerConflictFromTheFirstPageOnWhichItIsRelated) {
  auto notices = Notices(testing::Query("launch date"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].conflict_id, "k-launch");
  EXPECT_EQ(notices[0].page_id, "p-new");
  // c-fri is part of the conflict but lives on p-old, so it is not counted here, while the
  // evidence is that of the whole conflict.
  EXPECT_EQ(notices[0].claim_count, 1);
  EXPECT_EQ(notices[0].evidence_count, 2);
  // Not related on the newer page, related on the older one by its title: the older
  // page supplies the notice.
  ASSERT_LT(shingleSimilarity("harbour almanac",
                              "rocket schedule launch date is launch date is monday launch date is friday"),
            0.12);
  // The capitals and the double blank disappear when the query is normalized, after which it
  // equals the older page's title.
  notices = Notices(testing::Query("Harbour  Almanac"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].page_id, "p-old");
}

TEST_F(WikiNoticesTest, TheRequestDecidesWhichPagesAndQueriesCount) {
  // The text p-new's notice is matched against: title, subject and predicate, then each claim of
  // the conflict in order. It must be kept in step with the data of the fixture.
  const std::string haystack = "rocket schedule launch date is launch date is monday launch date is friday";
  // "lunch dat" is not contained in the haystack and does not contain the subject "launch date",
  // so similarity alone can relate it. The assertions make sure that both made-up queries lie on
  // the intended side of 0.12.
  const double near = shingleSimilarity("lunch dat", haystack);
  ASSERT_GE(near, 0.12);
  ASSERT_LT(shingleSimilarity("zzqqxxyy kkww", haystack), 0.12);
  // The defaults leave every filter open, so each case names only the filter it is about.
  auto req = [](std::string query, std::string scope = "all_knowledge", Strings sources = {}, Strings tags = {},
                std::string project = "") {
    SearchRequest r = testing::Query(std::move(query), std::move(scope));
    r.source_ids = std::move(sources);
    r.tags = std::move(tags);
    r.project_id = std::move(project);
    return r;
  };
  struct Case {
    const char* name;
    SearchRequest request;
    Strings pages;  // page of each notice
  };
  // "FRIDAY" gives p-new although c-fri is on p-old, because the haystack holds all claims of the
  // conflict. With only s2 selected, p-new is skipped before it can take the conflict, so p-old
  // supplies the notice. The tags " SPACE " and "Ops" match p-new's "Space" and "ops"; p-old has
  // no "ops". "proj-X" shuts out both pages under the current project but has no effect under all
  // knowledge.
  const Case cases[] = {
      {"blank query", req("  \t"), {}},
      {"a claim's value", req("FRIDAY"), {"p-new"}},
      {"the subject inside a longer query", req("when is the launch date of the rocket"), {"p-new"}},
      {"character pairs only", req("lunch dat"), {"p-new"}},
      {"nothing in common", req("zzqqxxyy kkww"), {}},
      {"selected sources without ids", req("launch date", "selected_sources"), {}},
      {"selected sources of the older page", req("launch date", "selected_sources", {"s2"}), {"p-old"}},
      {"tags folded", req("launch date", "all_knowledge", {}, {" SPACE ", "Ops"}), {"p-new"}},
      {"a tag no page has", req("launch date", "all_knowledge", {}, {"space", "mars"}), {}},
      {"a project no page is in", req("launch date", "current_project", {}, {}, "proj-X"), {}},
      {"the project filter only for the current project", req("launch date", "all_knowledge", {}, {}, "proj-X"),
       {"p-new"}},
  };
  for (const Case& c : cases) {
    Strings pages;
    for (const WikiConflictNotice& n : Notices(c.request)) pages.push_back(n.page_id);
    // Comparing the whole list checks the number of notices as well as the page each one comes
    // from.
    EXPECT_EQ(pages, c.pages) << c.name;
  }
}

TEST_F(WikiNoticesTest, ThePublicProjectionReadsAnyStoredPage) {
  auto blank = ProjectUsableWiki(w.service(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "knowledge object not found");
  EXPECT_TRUE(isNotFound(ProjectUsableWiki(w.service(), "p-none").error()));
  // Trashing the page leaves its claims usable or disputed as before, and the view goes by the
  // claims' states, not the page's.
  ASSERT_TRUE(SetWikiLifecycle(Context::Background(), w.service(), "p-old", "trashed"));
  // The blanks around the id are trimmed before the lookup.
  auto trashed = ProjectUsableWiki(w.service(), " p-old ");
  ASSERT_TRUE(trashed) << trashed.error().Text();
  EXPECT_EQ(trashed->usable_claim_ids, Strings{"c-pad-p-old"});
  EXPECT_EQ(trashed->disputed_claim_ids, Strings{"c-fri"});
  EXPECT_EQ(trashed->conflict_ids, Strings{"k-launch"});  // the resolved conflict is not among them
  // The job names p-new, which puts it behind the barrier: the page is still in the store, but the
  // projection is refused with the barrier's own error and not with "not found".
  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"p-new"}));
  w.Commit();
  EXPECT_EQ(ProjectUsableWiki(w.service(), "p-new").error().Text(),
            "knowledge object p-new is behind an active deletion barrier");
}

}  // namespace
}  // namespace kestrune::knowledge::search
