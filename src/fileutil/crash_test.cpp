// Kills a real writer process with SIGKILL at random moments and checks that the
// file always holds one complete version, that a write reported as committed is on
// disk, and that the temporary files of the killed writer are gone once the next
// write succeeds.
#include <gtest/gtest.h>

#include <random>

#include "fileutil/crash_content.h"
#include "fileutil/crash_harness.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::CrashVersion;
using testing::ParseCrashVersion;

constexpr int kKillsPerMode = 120;
constexpr int kMaxDelayUs = 3000;

class CrashSafety : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Writes, CrashSafety, ::testing::Values("atomic", "strict", "rooted", "reauth"));

TEST_P(CrashSafety, KilledWriterLeavesOneCompleteVersion) {
  const std::string mode = GetParam();
  testing::TempDir tmp;
  ASSERT_FALSE(testing::WriteCrashVersion(mode, tmp.path(), 0));
  std::mt19937 rng(std::random_device{}());
  uint64_t next = 1;
  int leftovers = 0;
  for (int kill = 0; kill < kKillsPerMode; ++kill) {
    testing::CycleResult r =
        testing::KillCycle(KESTRUNE_CRASH_WRITER, mode, tmp.path(), next, kMaxDelayUs, rng);
    ASSERT_EQ(r.failure, "") << mode << ", kill " << kill;
    leftovers += r.left_temporary ? 1 : 0;
    next = r.next;
  }
  RecordProperty("kills", kKillsPerMode);
  RecordProperty("kills_leaving_a_temporary_file", leftovers);
  std::printf("%s: %d kills, %d left a temporary file until the next write\n", mode.c_str(), kKillsPerMode,
              leftovers);
}

TEST(CrashVersion, DetectsTornContent) {
  std::string v = CrashVersion(42);
  EXPECT_EQ(ParseCrashVersion(v), 42u);
  EXPECT_FALSE(ParseCrashVersion(v.substr(0, v.size() - 1)));
  EXPECT_FALSE(ParseCrashVersion(""));
  std::string mixed = v;
  mixed[mixed.size() / 2] ^= 1;
  EXPECT_FALSE(ParseCrashVersion(mixed));
}

}  // namespace
}  // namespace kestrune::fileutil
