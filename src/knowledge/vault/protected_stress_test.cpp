// Classifying and sealing from eight threads at once: the classifier's compiled
// patterns are shared read-only, and every seal and open works on its own buffers;
// and states past the two-thread size, whose sealing and opening each run a helper
// thread beside the cipher, from three threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::vault {
namespace {

TEST(ProtectedStress, EightThreadsClassifyAndSealAtOnce) {
  const std::string key(32, '\x11');
  const std::string text = "id AKIAIOSFODNN7EXAMPLE and password = hunter22, code ABCD-EF12-3456";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (ClassifySensitiveText(text).size() != 3) ++failures;
        const protectedVaultState state = testing::FullState();
        auto sealed = sealProtectedVaultState(state, key, kProtectedVaultLimits, nullptr);
        if (!sealed) {
          ++failures;
          continue;
        }
        auto opened = openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr);
        if (!opened || encodeProtectedVaultState(*opened) != encodeProtectedVaultState(state)) ++failures;
        if (opened) clearProtectedVaultState(*opened, nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ProtectedStress, LargeStatesSealAndOpenOnTwoThreadsEachFromThreeAtOnce) {
  const std::string key(32, '\x12');
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      protectedVaultState state = testing::FullState();
      for (const char last : {'1', '2'}) {
        protectedVaultRecord r = cloneProtectedVaultRecord(state.items->begin()->second);
        r.item.id = r.secret.item_id = std::string("protected-0000000000000000000000000000000") + last;
        (*state.items)[r.item.id] = std::move(r);
      }
      for (auto& [id, r] : *state.items) r.secret.secret.assign(size_t{1} << 20, static_cast<char>('a' + t));
      const std::string plaintext = encodeProtectedVaultState(state);
      if (!protectedStateSealsOnTwoThreads(state) || plaintext.size() < kProtectedTwoThreadStateBytes)
        ++failures;
      for (int i = 0; i < 2; ++i) {
        auto sealed = sealProtectedVaultState(state, key, kProtectedVaultLimits, nullptr);
        if (!sealed) {
          ++failures;
          continue;
        }
        auto opened = openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr);
        if (!opened || encodeProtectedVaultState(*opened) != plaintext) ++failures;
        if (opened) clearProtectedVaultState(*opened, nullptr);
        // A changed byte late in the ciphertext: the base64 ahead of the cipher and
        // the tag both see the change.
        (*sealed)[sealed->size() - 100] ^= 1;
        if (openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr).has_value()) ++failures;
      }
      clearProtectedVaultState(state, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
