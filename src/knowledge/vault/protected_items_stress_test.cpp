// Threads saving, searching, revealing and deleting on one vault object and on a
// second object on the same directory: every acknowledged save is there at the end
// and the audit holds exactly the events of the acknowledged operations.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::Access;
using testing::NumberedID;

TEST(ProtectedItemsStress, ItemOperationsOfTwoObjectsOnOneDirectoryLoseNothing) {
  testing::VaultDir v;
  // Ten items to delete and one to reveal.
  v.OpenWith(testing::StateWithItems(11));
  auto second = OpenProtectedVault(v.dir(), testing::VaultKey());
  ASSERT_TRUE(second.has_value());
  ProtectedVault* objects[2] = {&v.vault(), second->get()};

  std::mutex mu;
  std::set<std::string> saved;
  std::atomic<size_t> events{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        ProtectedItem item;
        const std::string secret = "sk-stress-" + std::to_string(t) + "-" + std::to_string(i);
        if (objects[t % 2]->SaveProtected(Context::Background(), Access("save"), testing::Request(secret), &item)) {
          ++failures;
          continue;
        }
        ++events;
        std::lock_guard lock(mu);
        saved.insert(item.id);
      }
    });
  }
  threads.emplace_back([&] {
    for (unsigned i = 1; i <= 10; ++i) {
      if (objects[1]->DeleteProtected(Context::Background(), Access("delete"), NumberedID(i))) ++failures;
      else ++events;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 12; ++i) {
      ProtectedSecret secret;
      if (objects[0]->RevealProtected(Context::Background(), Access("reveal"), NumberedID(0), &secret) ||
          secret.secret != "numbered-secret-0") {
        ++failures;
      } else {
        ++events;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 12; ++i) {
      std::vector<ProtectedItem> found;
      if (objects[i % 2]->SearchProtected(Context::Background(), Access("metadata_search"), "service", &found)) {
        ++failures;
      } else {
        events += found.size();
      }
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const protectedVaultState state = v.State();
  EXPECT_EQ(state.items->size(), 1 + saved.size());
  for (const std::string& id : saved) EXPECT_TRUE(state.items->contains(id)) << id;
  EXPECT_EQ(state.access_events->size(), events.load());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
