// The wiki across processes: two processes editing one page at once, two running the
// backfill at once, and a backfill killed with SIGKILL at random moments, after
// which the next run completes the store exactly as an uninterrupted run does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/search/wiki_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::kWikiEditTime;
using testing::OpenWikiService;
using testing::Strings;
using testing::WikiWorld;
using testing::WorldTime;

// Legacy items i-00.. on sources s-00.., each without a page.
void ProcessAddLegacyItems(WikiWorld& w, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string s = Sprintf("s-%02d", i);
    w.AddSource(s, Sprintf("Harbour %d opens at dawn. Boats number %d leave at dusk.", i, i));
    w.Add("knowledge_item", WikiWorld::Item(Sprintf("i-%02d", i), Sprintf("Harbour %02d", i), {s}, WorldTime(2 + i % 20)));
  }
  w.Commit();
}

// How many pages of the store at state_dir cite each source; a fresh service, as a
// new process sees the store.
std::map<std::string, int> ProcessPagesPerSource(const std::string& state_dir) {
  auto service = OpenWikiService(state_dir);
  EXPECT_NE(service, nullptr);
  std::map<std::string, int> out;
  if (!service) return out;
  auto pages = listDecoded<WikiPage>(service->store(), "wiki_page");
  EXPECT_TRUE(pages) << pages.error().Text();
  for (const WikiPage& p : pages.value_or(std::vector<WikiPage>{}))
    for (const std::string& s : p.source_ids) ++out[s];
  return out;
}

// Every object (type, id, hash) of the types a backfill touches.
std::vector<std::string> ProcessObjectsOf(Store& store) {
  std::vector<std::string> out;
  for (const char* type : {"source", "snapshot", "evidence_span", "knowledge_item", "wiki_page", "wiki_revision",
                           "claim", "entity", "relation", "derivation_run", "claim_conflict"}) {
    auto objects = store.List(type);
    EXPECT_TRUE(objects) << objects.error().Text();
    for (const StoredObject& o : objects.value_or(std::vector<StoredObject>{}))
      out.push_back(o.type + "/" + o.id + "@" + o.object_hash);
  }
  return out;
}

TEST(WikiProcesses, TwoEditsOfOnePageAtOnceLandOnceAndRefuseTheOther) {
  WikiWorld w;
  w.AddSource("s1");
  w.AddPage(WikiWorld::Page("p-1", "Tides", {"s1"}));
  w.Commit();
  const std::string dir = w.state_dir();
  std::vector<fileutil::testing::ChildOutcome> children;
  // The child's edit runs to its end while this process's edit sits between its
  // reads and its commit (its edit time is read there).
  testing::HookClock clock(kWikiEditTime, [&] {
    children = fileutil::testing::RunChildren(1, [&](int, int out) {
      auto service = OpenWikiService(dir);
      if (!service) return 2;
      auto got = UpdateWikiPage(Context::Background(), *service,
                                {.page_id = "p-1", .title = "Child tides", .summary = "", .body = "The child wrote this.",
                                 .tags = {}, .change_summary = ""});
      fileutil::testing::Report(out, got ? "ok" : got.error().Text());
      return got ? 0 : 1;
    });
  });
  w.service().setClock(clock);
  const uint64_t before = w.Sequence();
  auto mine = UpdateWikiPage(Context::Background(), w.service(),
                             {.page_id = "p-1", .title = "Parent tides", .summary = "", .body = "The parent wrote this.",
                              .tags = {}, .change_summary = ""});
  w.service().setClock(w.clock());
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(children[0].exited_zero()) << (children[0].lines.empty() ? "" : children[0].lines[0]);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().Text(), "knowledge object precondition failed");
  auto fresh = OpenWikiService(dir);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->store().Status().sequence, before + 1);
  auto page = GetWikiPage(*fresh, "p-1");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->page.title, "Child tides");
  EXPECT_EQ(page->revisions.size(), 2u);
}

TEST(WikiProcesses, TwoBackfillsAtOnceLeaveOnePagePerItem) {
  WikiWorld w;
  ProcessAddLegacyItems(w, 12);
  const std::string dir = w.state_dir();
  auto outcomes = fileutil::testing::RunChildren(2, [&](int, int out) {
    auto service = OpenWikiService(dir);
    if (!service) return 2;
    auto got = BackfillWikiProjections(Context::Background(), *service);
    fileutil::testing::Report(out, got                                ? Sprintf("ok %d", *got)
                                   : wikiBackfillOnlyPartly(got.error()) ? "partly " + got.error().Text()
                                                                         : got.error().Text());
    return 0;
  });
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    ASSERT_EQ(o.lines.size(), 1u);
    const std::string& line = o.lines[0];
    if (line.starts_with("ok ")) continue;
    // A run leaves the items the other committed first and goes on with the rest.
    EXPECT_TRUE(line == "partly knowledge object precondition failed" ||
                (line.starts_with("partly ") &&
                 line.find("was already committed with a different manifest") != std::string::npos))
        << line;
  }
  const auto pages = ProcessPagesPerSource(dir);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pages.count(Sprintf("s-%02d", i)) ? pages.at(Sprintf("s-%02d", i)) : 0, 1) << i;
  auto third = OpenWikiService(dir);
  ASSERT_NE(third, nullptr);
  auto count = BackfillWikiProjections(Context::Background(), *third);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 0);
}

TEST(WikiProcesses, ABackfillKilledAnywhereIsCompletedByTheNextRun) {
  constexpr int kItems = 8;
  // The store an uninterrupted run leaves, every time fixed by the same clock; how long
  // that run took is the span a child's kill is drawn from, so that kills fall inside
  // the run however fast the machine and its files are.
  std::vector<std::string> want;
  int kill_span_us = 0;
  {
    WikiWorld reference;
    ProcessAddLegacyItems(reference, kItems);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(reference.MustBackfill(), kItems);
    kill_span_us = static_cast<int>(std::max<int64_t>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                  .count()));
    want = ProcessObjectsOf(reference.store());
  }
  std::mt19937 rng(20261220);
  int interrupted = 0;
  // Five rounds, and more while none has been interrupted yet: a child can still be
  // quicker than its kill.
  for (int round = 0; round < 5 || (interrupted == 0 && round < 40); ++round) {
    WikiWorld w;
    ProcessAddLegacyItems(w, kItems);
    const std::string dir = w.state_dir();
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          auto service = OpenWikiService(dir);
          if (!service) return 2;
          FakeClock clock(kWikiEditTime);
          service->setClock(clock);
          fileutil::testing::Report(out, "start");
          auto got = BackfillWikiProjections(Context::Background(), *service);
          return got ? 0 : 1;
        },
        kill_span_us, rng);
    if (outcome.killed()) ++interrupted;
    auto next = OpenWikiService(dir);
    ASSERT_NE(next, nullptr) << "round " << round;
    ASSERT_FALSE(next->store().Status().read_only) << next->store().Status().issue;
    next->setClock(w.clock());
    auto count = BackfillWikiProjections(Context::Background(), *next);
    ASSERT_TRUE(count) << "round " << round << ": " << count.error().Text();
    EXPECT_EQ(ProcessObjectsOf(next->store()), want) << "round " << round;
  }
  EXPECT_GT(interrupted, 0) << "no round killed the child before it finished";
}

}  // namespace
}  // namespace kestrune::knowledge::search
