// The preview store: single use, lazy expiry with tombstones, eviction at capacity,
// and every retained root handle closed exactly once.
#include "provenance/preview_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fileutil/test_util.h"

namespace kestrune::provenance {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

// Ids drawn from a counter: distinct, and repeatable when the counter is reset.
struct CountingRandom {
  // The counter is shared, not copied: source() captures the pointer, so a test can rewind *next
  // while a store already holds the closure.
  std::shared_ptr<uint64_t> next = std::make_shared<uint64_t>(1);
  RandomSource source() const {
    return [next = next](void* buf, size_t n) {
      // The whole buffer is cleared first because only its first eight bytes come from the
      // counter. The caller must ask for at least eight.
      std::memset(buf, 0, n);
      std::memcpy(buf, next.get(), sizeof(uint64_t));
      ++*next;
      return Error();
    };
  }
};

// F_GETFD reads the descriptor's flags and changes nothing. The answer is about the number alone:
// a number reused by a later open counts as open too.
bool FdOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// fd_out receives the bare number while the binding keeps ownership, so a test may probe it after
// the handle has gone but must not close it.
rejectPreviewBinding BindingFor(std::string tab, int* fd_out = nullptr) {
  rejectPreviewBinding b;
  b.tab_id = std::move(tab);
  auto f = fileutil::File::Open("/", O_RDONLY | O_DIRECTORY);
  b.root_handle = std::move(*f);
  if (fd_out) *fd_out = b.root_handle.fd();
  return b;
}

class PreviewStoreTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  CountingRandom random_;
  // Members are built in declaration order, and the store is made from clock_ and random_, so it
  // has to stay below them.
  rejectPreviewStore store_{clock_, random_.source()};

  std::string Put(std::string tab = "tab-1", int* fd = nullptr) {
    rejectPreviewBinding b = BindingFor(std::move(tab), fd);
    auto id = store_.Put(b);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  Error TakeErr(std::string_view tab, std::string_view id) {
    auto got = store_.Take(tab, id);
    // A successful take moves the root handle to the caller, so the helper closes it here to keep
    // descriptor counts level.
    if (got) got->CloseRetainedRoot();
    // An empty Error means the take worked and tests false, which is why callers write
    // EXPECT_FALSE(TakeErr(...)) for success.
    return got ? Error() : got.error();
  }
};

TEST_F(PreviewStoreTest, ConsumedOnceAndKeptForItsOwnTab) {
  const std::string id = Put();
  EXPECT_TRUE(id.starts_with("reject-preview-"));
  EXPECT_EQ(id.size(), std::string("reject-preview-").size() + 48);
  EXPECT_TRUE(TakeErr("tab-2", id).Is(kErrRejectPreviewStale));
  EXPECT_EQ(store_.Len(), 1u);  // another tab's attempt leaves it usable
  auto taken = store_.Take("tab-1", id);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->preview.id, id);
  EXPECT_TRUE(taken->HoldsRoot());  // handed over with its handle
  // The store's count drops at the take itself, before the handle is closed, because ownership has
  // already moved to the taken binding.
  EXPECT_EQ(store_.RetainedRootCount(), 0u);
  taken->CloseRetainedRoot();
  EXPECT_TRUE(TakeErr("tab-1", id).Is(kErrRejectPreviewConsumed));
  // Len counts what can still be taken, EntryCount also the tombstone that lets a second take
  // answer "consumed" instead of "not found".
  EXPECT_EQ(store_.Len(), 0u);
  EXPECT_EQ(store_.EntryCount(), 1u);
}

TEST_F(PreviewStoreTest, ExpiryAndTombstones) {
  int fd = -1;
  const std::string id = Put("tab-1", &fd);
  clock_.Advance(minutes(5));
  EXPECT_EQ(store_.Len(), 1u);  // exactly five minutes is still live
  // One nanosecond past the limit. This take is the first call to notice the expiry, and it closes
  // the handle and leaves a tombstone.
  clock_.Advance(nanoseconds(1));
  EXPECT_TRUE(TakeErr("tab-1", id).Is(kErrRejectPreviewExpired));
  EXPECT_FALSE(FdOpen(fd));
  // The clock now stands at ten minutes and one nanosecond, exactly five minutes after the take
  // that noticed the expiry. One more nanosecond removes the tombstone.
  clock_.Advance(minutes(5));
  EXPECT_TRUE(TakeErr("tab-1", id).Is(kErrRejectPreviewExpired));  // the tombstone lasts 5 minutes
  clock_.Advance(nanoseconds(1));
  EXPECT_TRUE(TakeErr("tab-1", id).Is(kErrRejectPreviewNotFound));
  EXPECT_EQ(store_.EntryCount(), 0u);
}

TEST_F(PreviewStoreTest, PruningClosesWhatAgedUnseen) {
  int fd = -1;
  Put("tab-1", &fd);
  const std::string consumed = Put();
  EXPECT_FALSE(TakeErr("tab-1", consumed));
  clock_.Advance(minutes(5) + nanoseconds(1));
  // No other store call follows the clock's advance, so EntryCount does the pruning: the unseen
  // preview goes with its handle, and the consumed one's tombstone goes too.
  EXPECT_EQ(store_.EntryCount(), 0u);
  EXPECT_FALSE(FdOpen(fd));
}

TEST_F(PreviewStoreTest, EvictsTheLeastRecentlyUsedAtCapacity) {
  std::vector<std::string> ids;
  std::vector<int> fds(kRejectPreviewCapacity);
  for (size_t i = 0; i < kRejectPreviewCapacity; ++i) ids.push_back(Put("tab-1", &fds[i]));
  // Touching the oldest makes the second the least recently used.
  EXPECT_TRUE(TakeErr("tab-2", ids[0]).Is(kErrRejectPreviewStale));
  // The store is exactly full, so this Put must push one entry out: ids[1], since the failed take
  // above refreshed ids[0].
  Put();
  EXPECT_EQ(store_.EntryCount(), kRejectPreviewCapacity);
  EXPECT_FALSE(FdOpen(fds[1]));
  EXPECT_TRUE(FdOpen(fds[0]));
  // Eviction leaves no tombstone, so the id is unknown rather than expired.
  EXPECT_TRUE(TakeErr("tab-1", ids[1]).Is(kErrRejectPreviewNotFound));
  EXPECT_FALSE(TakeErr("tab-1", ids[0]));
}

TEST_F(PreviewStoreTest, InvalidateAllClosesEveryHandle) {
  // The baseline is read before the three Puts, so a handle left open by the store would show as a
  // higher count later.
  const int before = fileutil::testing::OpenFdCount();
  std::vector<std::string> ids = {Put(), Put(), Put()};
  EXPECT_EQ(store_.RetainedRootCount(), 3u);
  store_.InvalidateAll();
  EXPECT_EQ(store_.RetainedRootCount(), 0u);
  EXPECT_EQ(fileutil::testing::OpenFdCount(), before);
  // Invalidated previews stay behind as entries that answer "stale", which is why three are still
  // counted.
  for (const auto& id : ids) EXPECT_TRUE(TakeErr("tab-1", id).Is(kErrRejectPreviewStale));
  EXPECT_EQ(store_.EntryCount(), 3u);
}

TEST_F(PreviewStoreTest, IdDrawFailures) {
  const std::string id = Put();
  *random_.next = 1;  // the next draw repeats the first id
  int fd = -1;
  rejectPreviewBinding again = BindingFor("tab-1", &fd);
  // The store refuses a repeated id instead of overwriting, so the first preview stays live and
  // the new binding keeps its handle.
  auto dup = store_.Put(again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "generated duplicate selective reject preview id");
  EXPECT_TRUE(again.root_handle.valid());  // still the caller's to close

  rejectPreviewStore failing(clock_, [](void*, size_t) { return Error::New("entropy gone"); });
  // The same binding can be offered again because the refused Put above did not take its handle.
  auto err = failing.Put(again);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "generate reject-preview authority id: entropy gone");
  EXPECT_EQ(failing.EntryCount(), 0u);
  EXPECT_EQ(store_.Len(), 1u);
  EXPECT_FALSE(id.empty());
}

TEST(RejectRootOwner, ClosesOnce) {
  const int before = fileutil::testing::OpenFdCount();
  int fd = -1;
  rejectPreviewBinding b = BindingFor("tab-1", &fd);
  // The handle moves into the shared owner, so closing through the binding now has to go by way of
  // root_owner.
  b.root_owner = std::make_shared<rejectRootOwner>(std::move(b.root_handle));
  b.CloseRetainedRoot();
  // Another descriptor may now take the number; a second close must not touch it.
  auto reused = fileutil::File::Open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(reused.has_value());
  b.CloseRetainedRoot();
  // POSIX open hands out the lowest free number, so the new file normally gets the one just
  // released, and a repeated close would show here.
  EXPECT_TRUE(FdOpen(reused->fd()));
  reused->Close();
  EXPECT_EQ(fileutil::testing::OpenFdCount(), before);
  EXPECT_FALSE(b.HoldsRoot());
}

}  // namespace
}  // namespace kestrune::provenance
