// Two callers taking one preview at once: exactly one gets the binding and its
// handle; the other is told it was consumed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "provenance/preview_store.h"

namespace kestrune::provenance {
namespace {

TEST(PreviewStoreRace, OneTakerGetsTheBinding) {
  FakeClock clock;
  rejectPreviewStore store(clock, SecureRandom());
  for (int round = 0; round < 100; ++round) {
    rejectPreviewBinding b;
    b.tab_id = "tab-1";
    b.root_handle = std::move(*fileutil::File::Open("/", O_RDONLY | O_DIRECTORY));
    const std::string id = *store.Put(b);
    std::atomic<int> bound{0};
    std::atomic<int> consumed{0};
    auto take = [&] {
      auto got = store.Take("tab-1", id);
      if (got) {
        ++bound;
        got->CloseRetainedRoot();
      } else if (got.error().Is(kErrRejectPreviewConsumed)) {
        ++consumed;
      }
    };
    std::thread a(take);
    std::thread c(take);
    a.join();
    c.join();
    ASSERT_EQ(bound.load(), 1);
    ASSERT_EQ(consumed.load(), 1);
  }
  EXPECT_EQ(store.RetainedRootCount(), 0u);
}

}  // namespace
}  // namespace kestrune::provenance
