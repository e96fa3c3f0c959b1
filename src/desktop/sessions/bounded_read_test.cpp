// Bounded reads against FIFOs that nobody writes: the time limit, the slots that
// stay taken by reads whose callers gave up, the reads that end once a writer
// comes, and a reader that goes while reads still hang.
#include "desktop/sessions/bounded_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include "desktop/core/state_test_util.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

std::string Fifo(const fileutil::testing::TempDir& dir, const std::string& name) {
  std::string path = dir.Join(name);
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}

// Opens the FIFO for writing (which lets every pending open reader see a writer),
// writes data and closes it, so the readers reach its end.
void WriteAndClose(const std::string& fifo, std::string_view data) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << fifo;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(BoundedRead, ALimitOfZeroOrLessReadsDirectly) {
  fileutil::testing::TempDir dir;
  fileutil::testing::WriteFileOrDie(dir.Join("titles.json"), R"({"a":"b"})");
  BoundedFileReads reads(1);
  for (auto limit : {0ns, -1ns}) {
    auto data = reads.Read(dir.Join("titles.json"), limit);
    ASSERT_TRUE(data.has_value()) << data.error().Text();
    EXPECT_EQ(*data, R"({"a":"b"})");
  }
  auto missing = reads.Read(dir.Join("gone.json"), 0ns);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Join("gone.json") + ": no such file or directory");
  auto bounded_missing = reads.Read(dir.Join("gone.json"), 1min);
  ASSERT_FALSE(bounded_missing.has_value());
  EXPECT_EQ(bounded_missing.error().Text(), missing.error().Text()) << "errors come back unchanged";
  EXPECT_EQ(reads.Pending(), 0u);
}

// Sixteen reads of a FIFO nobody writes each give up after the limit and keep their
// slot; the seventeenth fails at once, whatever file it names. Once a writer comes
// the hung reads end, free their slots, and reads work again.
TEST(BoundedRead, HungReadsTimeOutKeepTheirSlotsAndEndWithTheirFile) {
  fileutil::testing::TempDir dir;
  const std::string fifo = Fifo(dir, "topic-titles.json");
  fileutil::testing::WriteFileOrDie(dir.Join("plain.json"), "{}");
  BoundedFileReads reads;
  for (size_t i = 0; i < kFileReadSlots; ++i) {
    auto data = reads.Read(fifo, 20ms);
    ASSERT_FALSE(data.has_value()) << i;
    EXPECT_EQ(data.error().Text(), "timed out after 20ms reading topic-titles.json") << i;
  }
  EXPECT_EQ(reads.Pending(), kFileReadSlots);
  auto refused = reads.Read(dir.Join("plain.json"), 1min);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "too many pending file reads");
  EXPECT_TRUE(reads.Read(dir.Join("plain.json"), 0ns).has_value()) << "an unbounded read takes no slot";

  // A writer ends the reads waiting on the FIFO; a read whose thread reaches the FIFO
  // only after a writer has gone waits for the next, so one comes until none waits.
  WriteAndClose(fifo, "late");
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (reads.Pending() == 0) return true;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails while no reader waits
    if (fd >= 0) {
      (void)!::write(fd, "late", 4);
      ::close(fd);
    }
    return false;
  }));
  auto plain = reads.Read(dir.Join("plain.json"), 1min);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, "{}");
}

// A FIFO whose writer comes while the caller still waits gives its bytes.
TEST(BoundedRead, AWriterWithinTheLimitDeliversTheBytes) {
  fileutil::testing::TempDir dir;
  const std::string fifo = Fifo(dir, "f");
  BoundedFileReads reads;
  std::thread writer([&] {
    // Only once the read holds its slot, so the bytes can only come through it.
    ASSERT_TRUE(testing::WaitUntil([&] { return reads.Pending() == 1; }));
    WriteAndClose(fifo, "hello");
  });
  auto data = reads.Read(fifo, 5min);
  writer.join();
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  EXPECT_EQ(*data, "hello");
}

// Callers at once, fewer than the slots: every read is served by a worker of its own
// or a kept one, and each caller gets its own file's bytes, however the reads are
// handed out.
TEST(BoundedRead, CallersAtOnceEachGetTheirOwnFile) {
  fileutil::testing::TempDir dir;
  constexpr int kCallers = 8, kReads = 40;
  for (int c = 0; c < kCallers; ++c) fileutil::testing::WriteFileOrDie(dir.Join(std::to_string(c)), std::to_string(c));
  BoundedFileReads reads;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kReads; ++i) {
        auto data = reads.Read(dir.Join(std::to_string(c)), 5min);
        if (!data || *data != std::to_string(c)) ++wrong;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(reads.Pending(), 0u);
}

// A reader that goes while its reads still wait for a writer ends them and returns.
TEST(BoundedRead, AReaderThatGoesEndsItsHungReads) {
  fileutil::testing::TempDir dir;
  const std::string fifo = Fifo(dir, "f");
  {
    BoundedFileReads reads(2);
    EXPECT_FALSE(reads.Read(fifo, 1ms).has_value());
    EXPECT_FALSE(reads.Read(fifo, 1ms).has_value());
    EXPECT_EQ(reads.Pending(), 2u);
  }
  SUCCEED() << "the reader was destroyed with two reads hung on the FIFO";
}

// The desktop state root's files, read through the process's reader.
class DesktopConfigFiles : public testing::PrivateRootsTest {};

TEST_F(DesktopConfigFiles, ReadsBelowTheStateRootWithAndWithoutALimit) {
  const std::string path = DesktopConfigPath({"topics", "titles.json"});
  ASSERT_FALSE(path.empty());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fileutil::testing::WriteFileOrDie(path, R"({"t":"x"})");
  auto plain = ReadDesktopConfigFile({"topics", "titles.json"});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"t":"x"})");
  auto bounded = ReadDesktopConfigFileWithTimeout(1min, {"topics", "titles.json"});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().Text();
  EXPECT_EQ(*bounded, *plain);

  const std::string fifo = DesktopConfigPath({"hung.json"});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto hung = ReadDesktopConfigFileWithTimeout(10ms, {"hung.json"});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Text(), "timed out after 10ms reading hung.json");
  WriteAndClose(fifo, "");  // lets the process's reader end its read
}

}  // namespace
}  // namespace kestrune::desktop
