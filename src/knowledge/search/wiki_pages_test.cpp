// The wiki pages a caller may use and one page with everything it cites, over a
// store built with real commits: the listing's guards, filters and order, and the
// page detail's refusals, revisions and cited records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::Strings;
using testing::WikiWorld;
using testing::WorldTime;

// Sources: s1 usable, s-read without "index", s-pdf of garbled PDF text, s-gone
// behind a deletion barrier; pages over them in every listing state.
class WikiPagesTest : public ::testing::Test {
 protected:
  WikiPagesTest() {
    w.AddSource("s1");
    w.AddSource("s-read", "Read only.", {"read"});
    w.AddSource("s-pdf", "x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", {"read", "index"}, "pdf");
    w.AddSource("s-gone");
    page("p-new", {"s1"}, "active", WorldTime(9), {"proj-A"});
    page("p-tie-b", {"s1"}, "active", WorldTime(5));
    page("p-tie-a", {"s1"}, "active", WorldTime(5));
    page("p-draft", {"s1"}, "draft", WorldTime(8));
    page("p-archived", {"s1"}, "archived", WorldTime(7));
    page("p-trashed", {"s1"}, "trashed", WorldTime(6));
    page("p-nosource", {}, "active", WorldTime(9));
    page("p-read", {"s1", "s-read"}, "active", WorldTime(9));
    page("p-pdf", {"s-pdf"}, "active", WorldTime(9));
    page("p-srcgone", {"s1", "s-gone"}, "active", WorldTime(9));
    page("p-self", {"s1"}, "active", WorldTime(9));
    w.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"s-gone", "p-self"}));
    w.Commit();
  }
  void page(const std::string& id, Strings sources, std::string lifecycle, Time updated, Strings projects = {}) {
    WikiPage p = WikiWorld::Page(id, "Title " + id, std::move(sources), updated);
    p.lifecycle_state = std::move(lifecycle);
    p.project_ids = std::move(projects);
    if (p.source_ids.empty()) p.assertion_state = "user_authored";  // the store's rule for a page without sources
    w.AddPage(p);
  }
  Strings Listed(ListOptions o) {
    auto pages = ListWikiPages(w.service(), o);
    EXPECT_TRUE(pages) << pages.error().Text();
    return knowledge::testing::IDsOf(pages.value_or(std::vector<WikiPage>{}));
  }
  WikiWorld w;
};

TEST_F(WikiPagesTest, ListingKeepsOnlyUsablePagesNewestFirst) {
  struct Case {
    const char* name;
    ListOptions options;
    Strings want;
  };
  const Case cases[] = {
      {"default", {}, {"p-new", "p-tie-a", "p-tie-b"}},
      {"archived", {.project_id = "", .include_archived = true, .include_trashed = false},
       {"p-new", "p-archived", "p-tie-a", "p-tie-b"}},
      {"trashed", {.project_id = "", .include_archived = false, .include_trashed = true},
       {"p-new", "p-trashed", "p-tie-a", "p-tie-b"}},
      {"both flags never show a draft", {.project_id = "", .include_archived = true, .include_trashed = true},
       {"p-new", "p-archived", "p-trashed", "p-tie-a", "p-tie-b"}},
      {"exact project", {.project_id = "proj-A", .include_archived = false, .include_trashed = false}, {"p-new"}},
      {"project in other case", {.project_id = "proj-a", .include_archived = false, .include_trashed = false}, {}},
      {"project with blanks", {.project_id = " proj-A", .include_archived = false, .include_trashed = false}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Listed(c.options), c.want) << c.name;
}

TEST(WikiPageListing, AStoreWithoutPagesListsAPresentEmptyList) {
  WikiWorld w;
  auto pages = ListWikiPages(w.service(), {});
  ASSERT_TRUE(pages) << pages.error().Text();
  EXPECT_TRUE(pages->empty());
  EXPECT_EQ(MustMarshal(Json(*pages)), "[]");
}

TEST_F(WikiPagesTest, ReadingOnePageRefusesWhatTheListingHides) {
  struct Case {
    const char* id;
    const char* error;  // "" when the page is read
  };
  const Case cases[] = {
      {"  p-new\t", ""},
      {"", "knowledge object not found"},
      {"   ", "knowledge object not found"},
      {"p-unknown", "knowledge object not found"},
      {"p-self", "knowledge object p-self is behind an active deletion barrier"},
      {"p-srcgone", ""},  // only the page's own id meets the barrier here
      {"p-nosource", "Wiki page p-nosource is not authorized for reading"},
      {"p-read", "Wiki page p-read is not authorized for reading"},
      {" p-pdf ", "Wiki page p-pdf is backed by unreliable extracted PDF text"},
      {"p-draft", ""},
      {"p-trashed", ""},
  };
  for (const Case& c : cases) {
    auto got = GetWikiPage(w.service(), c.id);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
      EXPECT_EQ(got->page.id, strings::Trimmed(c.id));
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Text(), c.error) << c.id;
    }
  }
  EXPECT_TRUE(isNotFound(GetWikiPage(w.service(), "p-unknown").error()));
}

TEST(WikiPageDetail, CarriesRevisionsNewestFirstAndTheCitedRecordsInPageOrder) {
  WikiWorld w;
  w.AddSource("s1");
  w.AddSource("s2", "The moon pulls the sea.");
  Claim b = WikiWorld::PageClaim("c-b", "p-1", "moon", "pulls", "sea", "s1");
  Claim a = WikiWorld::PageClaim("c-a", "p-1", "tide", "is", "high", "s2");
  Claim disputed = WikiWorld::PageClaim("c-d", "p-1", "tide", "is", "low", "s1");
  disputed.conflict_state = "suspected";
  Entity moon = knowledge::testing::ValidEntity("e-moon");
  w.Add("entity", moon);
  WikiPage page = WikiWorld::Page("p-1", "Tides", {"s2", "s1"});
  page.entity_ids = {"e-moon"};
  w.AddPage(page, {b, a, disputed});
  w.Commit();
  // Revisions 2 and 3 on top of the world's first, stored out of number order by id.
  WikiRevision r2 = knowledge::testing::ValidWikiRevision("rev-z-2", "p-1");
  r2.revision = 2;
  r2.parent_revision_id = "rev-p-1";
  WikiRevision r3 = knowledge::testing::ValidWikiRevision("rev-a-3", "p-1");
  r3.revision = 3;
  r3.parent_revision_id = "rev-z-2";
  w.Add("wiki_revision", r2);
  w.Add("wiki_revision", r3);
  page = w.MustLoad<WikiPage>("wiki_page", "p-1");
  page.current_revision_id = "rev-a-3";
  w.Add("wiki_page", page);
  w.Commit();

  WikiPageDetail d = w.MustGet("p-1");
  EXPECT_EQ(d.page, page);
  EXPECT_EQ(d.revision.id, "rev-a-3");
  EXPECT_EQ(knowledge::testing::IDsOf(d.revisions), (Strings{"rev-a-3", "rev-z-2", "rev-p-1"}));
  EXPECT_EQ(knowledge::testing::IDsOf(d.claims), (Strings{"c-b", "c-a", "c-d"}));
  EXPECT_EQ(knowledge::testing::IDsOf(d.entities), Strings{"e-moon"});
  EXPECT_EQ(knowledge::testing::IDsOf(d.sources), (Strings{"s2", "s1"}));
  EXPECT_EQ(d.usable_projection.usable_claim_ids, (Strings{"c-a", "c-b"}));
  EXPECT_EQ(d.usable_projection.disputed_claim_ids, Strings{"c-d"});

  // Empty lists of the detail are written as null, the projection's usable ids too.
  WikiPageDetail bare;
  const Json j = Json(bare);
  for (const char* key : {"revisions", "claims", "entities", "sources"}) EXPECT_TRUE(j.at(key).is_null()) << key;
  EXPECT_TRUE(j.at("usableProjection").at("usableClaimIds").is_null());
  WikiPageDetail back;
  ASSERT_FALSE(FromJson(Json(d), &back));
  EXPECT_EQ(back.revisions, d.revisions);
  EXPECT_EQ(back.usable_projection, d.usable_projection);
}

}  // namespace
}  // namespace kestrune::knowledge::search
