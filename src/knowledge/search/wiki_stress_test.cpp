// Wiki writers beside wiki readers in one process: threads editing, restoring and
// moving pages between lifecycle states while others list, read, project and ask
// for conflict notices. Edits serialise (every one becomes exactly one revision),
// and no read sees a page without its current revision. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "knowledge/search/search_test_world.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::WikiWorld;

// Two pages with disputed claims are committed first, then four writers and three readers share
// one service. Two writers edit a page each, a third restores revisions of p-1 and a fourth moves
// p-2 between states. Successful edits and restores are counted in landed, which is compared with
// the stored revisions once every thread has joined.
TEST(WikiStress, WritersAndReadersOfPagesAtOnce) {
  constexpr int kEdits = 6;
  WikiWorld w;
  w.AddSource("s1");
  w.AddSource("s2");
  Claim a = WikiWorld::PageClaim("c-a", "p-1", "launch", "is", "monday", "s1");
  a.conflict_state = "suspected";
  Claim b = WikiWorld::PageClaim("c-b", "p-2", "launch", "is", "friday", "s2");
  b.conflict_state = "suspected";
  w.AddPage(WikiWorld::Page("p-1", "Page one", {"s1"}), {a});
  w.AddPage(WikiWorld::Page("p-2", "Page two", {"s2"}), {b});
  ClaimConflict k = knowledge::testing::ValidClaimConflict("k-1");
  k.claim_ids = std::vector<std::string>{"c-a", "c-b"};
  k.evidence_ids = std::vector<std::string>{"ev-s1"};
  w.Add("claim_conflict", k);
  w.Commit();
  Service& service = w.service();
  // Each reading is a millisecond later and the tick is atomic, so writes from different threads
  // get distinct times.
  testing::TickClock clock(testing::kWikiEditTime);
  service.setClock(clock);

  std::atomic<int> landed[2] = {0, 0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    ++failures;
    ADD_FAILURE() << what;
  };
  std::vector<std::thread> writers;
  for (int p = 0; p < 2; ++p) {
    writers.emplace_back([&, p] {
      const std::string id = Sprintf("p-%d", p + 1);
      for (int i = 0; i < kEdits; ++i) {
        auto got = UpdateWikiPage(Context::Background(), service,
                                  {.page_id = id, .title = Sprintf("Page %d edit %d", p + 1, i), .summary = "",
                                   .body = Sprintf("Edit %d of page %d. The launch moved.", i, p + 1), .tags = {},
                                   .change_summary = ""});
        if (!got) return fail(got.error().Text());
        ++landed[p];
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kEdits; ++i) {
      auto page = GetWikiPage(service, "p-1");
      if (!page) return fail(page.error().Text());
      // The editing thread may add a revision between the read and this restore; the restore must
      // still land, as one more revision.
      auto got = RestoreWikiRevision(Context::Background(), service, "p-1", page->revisions.back().id);
      if (!got) return fail(got.error().Text());
      ++landed[0];
    }
  });
  writers.emplace_back([&] {
    const char* states[] = {"archived", "active", "trashed", "active"};
    for (int i = 0; i < kEdits; ++i) {
      // State changes are not counted in landed, so they must add no revision, and edits of p-2
      // must succeed in whichever state they find it.
      auto got = SetWikiLifecycle(Context::Background(), service, "p-2", states[i % 4]);
      if (!got) return fail(got.error().Text());
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        const std::string id = r % 2 == 0 ? "p-1" : "p-2";
        auto page = GetWikiPage(service, id);
        if (!page) return fail(page.error().Text());
        if (page->revision.id != page->page.current_revision_id) return fail("a page without its revision: " + id);
        auto listed = ListWikiPages(service, {.project_id = "", .include_archived = true, .include_trashed = true});
        if (!listed) return fail(listed.error().Text());
        auto view = ProjectUsableWiki(service, id);
        if (!view) return fail(view.error().Text());
        auto notices = relatedWikiConflictNotices(service, testing::Query("launch"));
        if (!notices) return fail(notices.error().Text());
      }
    });
  }
  // Readers loop until stop, so it is set after the last writer ends; they keep reading for as
  // long as anything is written.
  for (std::thread& t : writers) t.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (int p = 0; p < 2; ++p) {
    WikiPageDetail d = w.MustGet(Sprintf("p-%d", p + 1));
    // With no failure p-1 has 6 edits and 6 restores, so 1 + 12 = 13 revisions, and p-2 has 1 + 6
    // = 7.
    EXPECT_EQ(static_cast<int>(d.revisions.size()), 1 + landed[p].load()) << p;
    EXPECT_EQ(d.revision.revision, 1 + landed[p].load()) << p;
  }
  // clock is destroyed before w, so the service is handed back a clock that outlives it.
  service.setClock(w.clock());
}

}  // namespace
}  // namespace kestrune::knowledge::search
