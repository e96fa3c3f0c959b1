// A process that keeps rebuilding the secret index is killed at moments it does not
// choose; what it leaves must be a vault that opens and an index that either answers
// for the current generation or says it cannot, never one that answers from an older
// build or beyond its scope.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::DeskAccess;
using testing::IndexConfig;
using testing::ItemID;
using testing::SwitchRecord;

ProtectedIndexConfiguration KeysOnly(const char* mode) {
  ProtectedIndexScope scope;
  scope.categories = {"api_key"};
  return IndexConfig(mode, scope);
}

// The child enables the index again and again, alternating the mode, and writes one
// byte to beat before each enabling; it never returns.
pid_t StartEnablingChild(const std::string& dir, int* beat) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto vault = OpenProtectedVault(dir, testing::VaultKey());
    if (!vault) ::_exit(2);
    const auto access = DeskAccess("settings_change");
    for (unsigned n = 0;; ++n) {
      const char c = 'b';
      if (::write(fds[1], &c, 1) != 1) ::_exit(3);
      ProtectedSettingsMutationResult result;
      (void)(*vault)->EnableProtectedIndex(Context::Background(), access,
                                           KeysOnly(n % 2 ? "exact" : "local_semantic"), &result);
    }
  }
  ::close(fds[1]);
  *beat = fds[0];
  return pid;
}

TEST(ProtectedIndexProcesses, KilledWhileEnablingLeavesAnIndexThatAnswersRightlyOrNotAtAll) {
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  {
    protectedVaultState state = newProtectedVaultState();
    for (unsigned i = 1; i <= 6; ++i) {
      protectedVaultRecord r = SwitchRecord(ItemID(i), i % 3 == 0 ? "password" : "api_key", "p",
                                            "shared value " + std::to_string(i));
      (*state.items)[r.item.id] = std::move(r);
    }
    testing::PlantVaultState(dir, state);
  }
  const std::set<std::string> in_scope = {ItemID(1), ItemID(2), ItemID(4), ItemID(5)};
  std::mt19937 random(20261220);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int beat = -1;
    const pid_t child = StartEnablingChild(dir, &beat);
    ASSERT_GT(child, 0);
    // Some enablings in: the kill lands wherever the next one has got to.
    const int beats = 1 + static_cast<int>(random() % 4);
    for (int b = 0; b < beats; ++b) {
      char c = 0;
      ASSERT_EQ(::read(beat, &c, 1), 1) << "the child stopped early";
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(beat);

    auto vault = OpenProtectedVault(dir, testing::VaultKey());
    ASSERT_TRUE(vault.has_value()) << vault.error().Text();
    auto found = (*vault)->SearchProtectedIndex(Context::Background(), "shared", DeskAccess("index_search"));
    if (found) {
      for (const ProtectedItem& item : *found) EXPECT_TRUE(in_scope.contains(item.id)) << item.id;
    } else {
      EXPECT_TRUE(found.error().Is(kErrProtectedIndexUnavailable) ||
                  found.error().Is(kErrProtectedIndexMismatch))
          << found.error().Text();
    }
    ProtectedSettingsMutationResult result;
    ASSERT_FALSE((*vault)->EnableProtectedIndex(Context::Background(), DeskAccess("settings_change"),
                                                KeysOnly("exact"), &result));
    auto repaired =
        (*vault)->SearchProtectedIndex(Context::Background(), "shared", DeskAccess("index_search"));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().Text();
    EXPECT_EQ(repaired->size(), in_scope.size());
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
