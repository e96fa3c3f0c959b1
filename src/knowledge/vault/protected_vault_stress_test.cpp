// Threads on one vault object listing the audit and resolving confirmation metadata,
// a second object on the same directory listing too, while a writer that holds the
// root lock rewrites "vault.json" in place, torn on purpose: only the lock keeps any
// reader from seeing half a state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

// Generation g: the fixture's items, g % 5 + 1 events all marked "gen-<g>".
std::string Generation(int g) {
  protectedVaultState state = testing::FullState();
  state.archive_exports->erase(testing::kExportPending);
  state.access_events->clear();
  state.omitted_access_events = 0;
  for (int i = 0; i <= g % 5; ++i) {
    state.access_events->push_back(testing::Event("trusted_local_user", "capture", testing::kItemA, "save",
                                                  "allowed", "", "gen-" + std::to_string(g),
                                                  testing::FixtureTime(i)));
  }
  auto sealed = sealProtectedVaultState(state, testing::VaultKey(), kProtectedVaultLimits, nullptr);
  clearProtectedVaultState(state, nullptr);
  return sealed ? *sealed : std::string();
}

// Rewrites the file in place in two halves, as no atomic writer would.
void WriteTorn(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const size_t half = data.size() / 2;
  (void)!::write(fd, data.data(), half);
  (void)!::write(fd, data.data() + half, data.size() - half);
  ::close(fd);
}

bool WholeGeneration(const std::vector<ProtectedAccessEvent>& events) {
  if (events.empty()) return false;
  const std::string& mark = events.front().result;
  const int g = std::stoi(mark.substr(4));
  if (events.size() != static_cast<size_t>(g % 5 + 1)) return false;
  for (const ProtectedAccessEvent& e : events) {
    if (e.result != mark) return false;
  }
  return true;
}

TEST(ProtectedVaultStress, ReadersOfTwoObjectsSeeWholeStatesWhileALockHolderRewrites) {
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("v");
  testing::PlantVaultState(dir, testing::FullState());
  WriteTorn(testing::StatePath(dir), Generation(0));
  auto a = OpenProtectedVault(dir, testing::VaultKey());
  auto b = OpenProtectedVault(dir, testing::VaultKey());
  ASSERT_TRUE(a.has_value() && b.has_value());

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int g = 1; g <= 60; ++g) {
      const std::string bytes = Generation(g);
      Error err = WithProtectedVaultRootLock(dir, [&] {
        WriteTorn(testing::StatePath(dir), bytes);
        return Error();
      });
      if (err) ++failures;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    ProtectedVault* vault = (t == 3 ? *b : *a).get();
    readers.emplace_back([&, vault, t] {
      while (!stop) {
        std::vector<ProtectedAccessEvent> events;
        if (vault->ListProtectedAccessEvents(Context::Background(), testing::AuditAccess(), &events) ||
            !WholeGeneration(events)) {
          ++failures;
        }
        if (t != 1) continue;
        auto meta = vault->ResolveProtectedHostConfirmationMetadata(
            Context::Background(), NewProtectedHostConfirmationContext(), testing::kItemA);
        if (!meta || meta->Service != "GitHub" || meta->AccountAlias != "ci-bot") ++failures;
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
