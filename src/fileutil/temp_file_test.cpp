// The sweep after a successful write, through each durable write: it removes the
// leftovers of dead writers of the same target and nothing else, without looking at
// the rest of the directory.
#include "fileutil/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fileutil/crash_harness.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::Exists;
using testing::ListNames;
using testing::TempDir;
using testing::WriteFileOrDie;

class TempSweep : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Writes, TempSweep, ::testing::Values("atomic", "strict", "rooted", "reauth"));

TEST_P(TempSweep, RemovesOnlyDeadWritersOwnLeftovers) {
  const std::string mode = GetParam();
  TempDir tmp;
  ASSERT_FALSE(testing::WriteCrashVersion(mode, tmp.path(), 0));
  const detail::TempNames own =
      mode == "atomic" ? detail::AtomicTempNames("target") : detail::StrictTempNames("target");
  const detail::TempNames other_target =
      mode == "atomic" ? detail::AtomicTempNames("other") : detail::StrictTempNames("other");
  struct Case {
    std::string name;
    bool swept;
  } cases[] = {
      // A user's files that look like temporary files of the target.
      {"target.tmp-0123456789abcdef0123456789abcdef", false},
      {".atomic-0123456789abcdef0123456789abcdef.tmp", false},
      {own.Slot(0xff), false},  // beyond the slots
      // Dead writers of the target, in any slot; of another target.
      {own.Slot(0), true},
      {own.Slot(3), true},
      {own.Slot(detail::kTempSlots - 1), true},
      {other_target.Slot(1), false},
  };
  for (const auto& c : cases) WriteFileOrDie(tmp.Join(c.name), "half");
  // A live writer's file holds its lock; a directory in a slot is not a file.
  const std::string live = tmp.Join(own.Slot(1));
  WriteFileOrDie(live, "in progress");
  int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);
  ASSERT_EQ(::mkdir(tmp.Join(own.Slot(2)).c_str(), 0700), 0);

  ASSERT_FALSE(testing::WriteCrashVersion(mode, tmp.path(), 1));
  for (const auto& c : cases) EXPECT_EQ(Exists(tmp.Join(c.name)), !c.swept) << mode << " " << c.name;
  EXPECT_TRUE(Exists(live));
  EXPECT_TRUE(Exists(tmp.Join(own.Slot(2))));
  ::close(live_fd);

  // Once the live writer is gone, the next write takes its leftover away too.
  ASSERT_FALSE(testing::WriteCrashVersion(mode, tmp.path(), 2));
  EXPECT_FALSE(Exists(live));
}

TEST(TempNames, SlotsAreFixedPerTargetAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < detail::kTempSlots; ++i) {
    std::string name = detail::StrictTempNames("f.json").Slot(i);
    EXPECT_EQ(name, detail::StrictTempNames("f.json").Slot(i));
    ASSERT_EQ(name.size(), std::string("f.json.tmp-").size() + 32);
    EXPECT_TRUE(name.starts_with("f.json.tmp-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), std::string::npos) << name;
    seen.insert(name);
    std::string atomic = detail::AtomicTempNames("f.json").Slot(i);
    EXPECT_TRUE(atomic.starts_with(".atomic-") && atomic.ends_with(".tmp")) << atomic;
    seen.insert(atomic);
  }
  EXPECT_EQ(seen.size(), 2u * detail::kTempSlots);
  EXPECT_NE(detail::StrictTempNames("g.json").Slot(0).substr(7),
            detail::StrictTempNames("f.json").Slot(0).substr(7));
}

// The names are the ones earlier writes left, byte for byte: a start after an upgrade
// sweeps the leftovers of writes that died before it.
TEST(TempNames, SlotNamesStayThoseOfEarlierWrites) {
  EXPECT_EQ(detail::StrictTempNames("f.json").Slot(0x1a), "f.json.tmp-abff3bf530914354dea2b7ff7febf51a");
  EXPECT_EQ(detail::AtomicTempNames("f.json").Slot(0xff), ".atomic-a84dc8bac4c21d19e22267006880f8ff.tmp");
  EXPECT_EQ(detail::AtomicTempNames("f.json").Slot(0x1ff), detail::AtomicTempNames("f.json").Slot(0xff));
}

// The names a store's own folder is swept by, for targets that are not known.
TEST(TempNames, RecognisedByTheirFormAlone) {
  const std::string strict = detail::StrictTempNames("r.jsonl").Slot(5);
  struct Case {
    std::string name;
    bool temp;
  } cases[] = {
      {detail::AtomicTempNames("any target").Slot(0), true},
      {detail::AtomicTempNames("any target").Slot(detail::kTempSlots - 1), true},
      {strict, true},
      {detail::StrictTempNames("r.jsonl").Slot(0xff), false},   // beyond the slots
      {".atomic-0123456789abcdef0123456789abcdef.tmp", false},  // slot ef
      {".atomic-0123456789ABCDEF0123456789abcd01.tmp", false},
      {"s.jsonl" + strict.substr(7), false},  // another base's hash
      {"r.jsonl.tmp-0123456789abcdef0123456789abcd01", false},
      {".tmp-" + std::string(32, '0'), false},
      {"notes.tmp", false},
      {"r.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsTempSlotName(c.name), c.temp) << c.name;
}

}  // namespace
}  // namespace kestrune::fileutil
