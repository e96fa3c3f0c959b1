// The knowledge library's load over a real store after a deletion took away one of
// the two sources an item rests on: the item's page went with the source, the item
// stays, and every later load must still open the library and give the item its page
// back from the source left, whatever language the interface speaks meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_workbench.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/helpers.h"
#include "knowledge/service_test_world.h"
#include "knowledge/store.h"

namespace kestrune::desktop {
namespace {

namespace k = knowledge;

// A source of one snapshot whose whole content is one span.
void BackfillLoadAddSource(k::testing::ServiceWorld& w, const std::string& id, const std::string& text,
                           const Time& at) {
  k::Source src;
  src.id = id;
  src.type = "file";
  src.title = "Notes " + id;
  src.lineage_id = "lineage-" + id;
  src.authorized_ops = {"read", "index"};
  src.created_at = src.updated_at = at;
  k::Snapshot snap;
  snap.id = "snap-" + id;
  snap.source_id = id;
  snap.content = text;
  snap.content_hash = k::hashBytes(text);
  snap.mime = "text/markdown";
  snap.observed_at = at;
  snap.version = 1;
  k::EvidenceSpan span;
  span.id = "ev-" + id;
  span.snapshot_id = snap.id;
  span.end = static_cast<int64_t>(text.size());
  span.line_start = span.line_end = 1;
  span.span_hash = k::hashBytes(text);
  w.Add("source", src);
  w.Add("snapshot", snap);
  w.Add("evidence_span", span);
}

// The pages of the load that name source.
std::vector<k::WikiPage> BackfillLoadPagesOf(const DesktopKnowledgeWorkbench& wb, const std::string& source) {
  std::vector<k::WikiPage> out;
  for (const k::WikiPage& p : wb.pages)
    if (std::ranges::find(p.source_ids, source) != p.source_ids.end() && p.lifecycle_state != "trashed")
      out.push_back(p);
  return out;
}

TEST(KnowledgeLibraryLoad, OpensAgainAndAgainAfterADeletionTookOneOfAnItemsTwoSources) {
  const Time at = Time::Date(2026, 4, 2, 10, 0, 0, 0);
  k::testing::ServiceWorld world;
  BackfillLoadAddSource(world, "src-a", "High tide is at noon.", at);
  BackfillLoadAddSource(world, "src-b", "Low tide is at six in the evening.", at);
  k::KnowledgeItem item = k::testing::WorldItem("item-tides", {"src-a", "src-b"}, {"ev-src-a", "ev-src-b"});
  item.title = "Tides";
  item.body = "High tide is at noon. Low tide is at six in the evening.";
  item.created_at = item.updated_at = at;
  world.Add("knowledge_item", item);
  world.Commit();
  auto service = world.Open(k::assembly::Hooks());
  ASSERT_NE(service, nullptr);

  // The first load makes the item's page from its first source.
  auto first = LoadKnowledgeWorkbench(Context::Background(), *service, BackfillWikiProjections);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(BackfillLoadPagesOf(*first, "src-a").size(), 1u);

  const std::vector<std::string> doomed = {"src-a"};
  auto job = k::govern::StartDeletion(Context::Background(), *service, doomed);
  ASSERT_TRUE(job) << job.error().Text();
  auto done = k::govern::ResumeDeletion(Context::Background(), *service, job->id);
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->phase, "verified");
  auto kept = service->GetKnowledgeItem("item-tides");
  ASSERT_TRUE(kept) << "the item rests on the source left and stays";
  ASSERT_EQ(kept->source_ids, std::vector<std::string>{"src-b"});

  // Every later load opens the library, the first one in another language than the
  // page was made in; the item has its page again, from the source left, once.
  for (const i18n::Messages* language : {&i18n::SimplifiedChinese(), &i18n::English(), &i18n::English()}) {
    i18n::testing::ScopedInterface speaking(*language);
    auto again = LoadKnowledgeWorkbench(Context::Background(), *service, BackfillWikiProjections);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->backfill_problems.empty()) << again->backfill_problems.front();
    EXPECT_TRUE(BackfillLoadPagesOf(*again, "src-a").empty());
    ASSERT_EQ(BackfillLoadPagesOf(*again, "src-b").size(), 1u);
    EXPECT_EQ(BackfillLoadPagesOf(*again, "src-b").front().source_ids, std::vector<std::string>{"src-b"});
  }
}

// A clock whose first reading lets another writer rename a source, as another
// process on the same store would while a backfill compiles.
class BackfillLoadRenamingClock : public Clock {
 public:
  BackfillLoadRenamingClock(std::string state_dir, std::string source) : dir_(std::move(state_dir)), source_(std::move(source)) {}
  Time Now() const override {
    if (!fired_.exchange(true)) {
      auto other = k::OpenForStateDir(dir_);
      EXPECT_TRUE(other) << other.error().Text();
      k::Source s;
      EXPECT_TRUE((*other)->Get("source", source_, &s));
      s.title = "Renamed meanwhile";
      auto m = k::NewUpsert("source", s.id, s);
      EXPECT_TRUE(m) << m.error().Text();
      auto done = (*other)->Commit(Context::Background(), {.operation_id = "", .reason = "rename", .mutations = {*m},
                                                           .preconditions = {}, .expected_sequence = 0});
      EXPECT_TRUE(done) << done.error().Text();
    }
    return Time::Date(2026, 4, 3, 10, 0, 0, 0);
  }

 private:
  std::string dir_, source_;
  mutable std::atomic<bool> fired_{false};
};

// One item's backfill refused by the store: the load opens the library, names that
// item in the interface's language and lists the other's page; the next load makes
// the one left.
TEST(KnowledgeLibraryLoad, OneItemsFailedBackfillIsSaidAndTheRestLoads) {
  const Time at = Time::Date(2026, 4, 2, 10, 0, 0, 0);
  k::testing::ServiceWorld world;
  BackfillLoadAddSource(world, "src-first", "The ferry leaves at nine.", at);
  BackfillLoadAddSource(world, "src-second", "The bridge opens at ten.", at);
  k::KnowledgeItem ferry = k::testing::WorldItem("item-ferry", {"src-first"}, {"ev-src-first"}, k::testing::WorldTime(9));
  ferry.title = "Ferry";
  k::KnowledgeItem bridge = k::testing::WorldItem("item-bridge", {"src-second"}, {"ev-src-second"}, k::testing::WorldTime(5));
  bridge.title = "Bridge";
  world.Add("knowledge_item", ferry);
  world.Add("knowledge_item", bridge);
  world.Commit();
  const std::string dir = world.state_dir();
  auto service = world.Open(k::assembly::Hooks());
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->EnsureKnowledgeSchema(Context::Background()));
  BackfillLoadRenamingClock clock(dir, "src-first");  // the first listed item's source
  service->setClock(clock);

  {
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    auto wb = LoadKnowledgeWorkbench(Context::Background(), *service, BackfillWikiProjections);
    ASSERT_TRUE(wb) << wb.error().Text();
    EXPECT_EQ(wb->backfill_problems,
              std::vector<std::string>{"这次没能为\u201cFerry\u201d生成可读的知识页；知识库的其余内容照常显示，下次打开时会再试。"});
    EXPECT_TRUE(BackfillLoadPagesOf(*wb, "src-first").empty());
    EXPECT_EQ(BackfillLoadPagesOf(*wb, "src-second").size(), 1u);
    EXPECT_EQ(wb->items.size(), 2u);
    EXPECT_EQ(ToJson(*wb)["backfillProblems"], Json(wb->backfill_problems));
  }
  auto next = LoadKnowledgeWorkbench(Context::Background(), *service, BackfillWikiProjections);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->backfill_problems.empty());
  EXPECT_FALSE(ToJson(*next).contains("backfillProblems"));
  EXPECT_EQ(BackfillLoadPagesOf(*next, "src-first").size(), 1u);
  service->setClock(SystemClock());
}

}  // namespace
}  // namespace kestrune::desktop
