// The knowledge service under concurrent use, run under ThreadSanitizer too: threads
// store, open, discard and purge managed assets while others list and get through the
// read guards and one commits, and every asset read is whole and verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "knowledge/service_test_world.h"
#include "knowledge/source_assets.h"

namespace kestrune::knowledge {
namespace {

using testing::BytesReader;
using testing::ServiceWorld;
using testing::WorldItem;
using testing::WorldSource;

TEST(KnowledgeServiceStress, AssetsAndGuardedReadsUnderConcurrentUse) {
  ServiceWorld w;
  w.Add("source", WorldSource("source-1"));
  w.Add("knowledge_item", WorldItem("item-1", {"source-1"}, {}));
  w.Commit();
  auto service = w.Open();
  ASSERT_NE(service, nullptr);

  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::pair<ManagedSourceAsset, std::string>> shared;  // published, never removed
  auto fail = [&](std::string text) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(text));
  };
  constexpr int kRounds = 12;
  std::vector<std::thread> threads;
  // Storers: keep some assets for the readers, discard the others again.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string bytes = Sprintf("asset of %d/%d ", t, i) + std::string(static_cast<size_t>(2000 + i), 'a' + t);
        auto a = service->StoreSourceAsset(BytesReader(bytes, 512), "text/plain", kMaxSourceAssetBytes);
        if (!a) {
          fail("store: " + a.error().Text());
          continue;
        }
        if (i % 2 == 0) {
          std::lock_guard lock(mu);
          shared.emplace_back(*a, bytes);
        } else if (Error err = service->DiscardUnreferencedSourceAsset(*a)) {
          fail("discard: " + err.Text());
        }
      }
    });
  }
  // A purger of its own assets.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto a = service->StoreSourceAsset(BytesReader("purged " + std::to_string(i)), "text/plain", 100);
      if (!a) {
        fail("store for purge: " + a.error().Text());
        continue;
      }
      const std::string ids[] = {a->id};
      if (Error err = service->purgeManagedSourceAssets(ids)) fail("purge: " + err.Text());
    }
  });
  // Readers: shared assets come back whole; the guards answer while commits land.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 2; ++i) {
        std::vector<std::pair<ManagedSourceAsset, std::string>> now;
        {
          std::lock_guard lock(mu);
          now = shared;
        }
        for (const auto& [asset, bytes] : now) {
          auto got = service->OpenSourceAsset(asset);
          if (!got) {
            fail("open: " + got.error().Text());
          } else if (*got != bytes) {
            fail("open gave other bytes");
          }
        }
        auto items = service->ListKnowledgeItems({});
        if (!items || items->empty()) fail("list items");
        if (auto item = service->GetKnowledgeItem("item-1"); !item) fail("get: " + item.error().Text());
        std::mutex& a = service->knowledgeSetEvaluationLock(" set-1");
        std::mutex& b = service->knowledgeSetEvaluationLock("set-1 ");
        if (&a != &b) fail("two evaluation locks for one set");
        std::lock_guard eval(a);
      }
    });
  }
  // A committer.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      KnowledgeItem item = WorldItem(Sprintf("item-%d", 100 + i), {"source-1"}, {});
      auto r = service->store().Save(Context::Background(), "", "stress", "knowledge_item", item.id, item);
      if (!r) fail("commit: " + r.error().Text());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto items = service->ListKnowledgeItems({});
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), static_cast<size_t>(1 + kRounds));
}

}  // namespace
}  // namespace kestrune::knowledge
