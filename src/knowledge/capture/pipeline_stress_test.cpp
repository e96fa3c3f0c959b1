// Captures from several threads while others switch conversation sync, read the
// store and attach the vault again and again, under ThreadSanitizer: captures are
// serialised by the service lock, nothing deadlocks with the vault-reference and
// source-asset locks, and every capture lands exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/lineage.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorld;
using testing::FileRequest;
using testing::kWorldSecret;

// Three threads make six captures each while three others loop until those are done. The final
// counts can be worked out beforehand, so a lost or doubled capture shows up as a wrong total.
TEST(CaptureStress, CapturesSyncTogglesReadsAndVaultAttachesInterleave) {
  CaptureWorld w;
  auto vault = w.AttachVault();
  auto asset =
      w.service().StoreSourceAsset(knowledge::testing::BytesReader("asset bytes"), "text/plain", 1 << 20);
  ASSERT_TRUE(asset.has_value());
  CaptureRequest conv;
  conv.source_type = "conversation";
  conv.session_path = "/sessions/stress.jsonl";
  conv.messages = {{"m1", "user", "hello"}, {"m2", "assistant", "hi"}};
  // Made before the threads start, because the sync thread needs an existing conversation source
  // to switch.
  auto first = w.Capture(conv);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string conv_source = first->source_id;

  constexpr int kCapturers = 3;
  constexpr int kPerThread = 6;
  // Threads count their failures here, and the test checks the total once after joining.
  std::atomic<int> failures{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCapturers; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        CaptureRequest r = FileRequest(Sprintf("thread %d item %d", t, n));
        r.location = Sprintf("/stress/%d/%d.md", t, n);
        // The remainder picks the kind of capture: 0 and 3 carry the secret, 1 and 4 the shared
        // asset, 2 and 5 plain text.
        if (n % 3 == 0) r.content += " key " + kWorldSecret;
        if (n % 3 == 1) r.managed_asset = *asset;
        auto got = w.CaptureProtected(r);
        if (!got) ++failures;
      }
    });
  }
  std::vector<std::thread> others;
  others.emplace_back([&] {
    for (int i = 0; running.load(); ++i) {
      if (!SetConversationSync(Context::Background(), w.service(), conv_source, i % 2 == 0)) ++failures;
    }
  });
  others.emplace_back([&] {
    while (running.load()) {
      if (!w.service().ListSources()) ++failures;
      (void)w.store().OperationResult("op-none");
    }
  });
  others.emplace_back([&] {
    while (running.load()) w.service().AttachProtectedVault(vault);
  });
  for (std::thread& t : threads) t.join();
  // Cleared after the capturing threads have joined, so the other loops overlap with all the
  // captures; joining those loops first would wait forever.
  running = false;
  for (std::thread& t : others) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto sources = w.store().List("source");
  ASSERT_TRUE(sources.has_value());
  // One conversation plus 3 * 6 files gives 19 sources.
  EXPECT_EQ(sources->size(), static_cast<size_t>(1 + kCapturers * kPerThread));
  // Two secret captures in each of three threads give 6 items, kept although the same vault was
  // attached over and over.
  EXPECT_EQ(vault->ItemCount(), static_cast<size_t>(kCapturers * 2));
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
}

}  // namespace
}  // namespace kestrune::knowledge::capture
