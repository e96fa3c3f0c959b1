// Classifying and sealing from eight threads at once: the classifier's compiled
// patterns are shared read-only, and every seal and open works on its own buffers.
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

}  // namespace
}  // namespace kestrune::knowledge::vault
