// What a writer that dies or fails inside an append leaves in a task's log, and how
// the next append and every reader deal with it: only the interrupted record is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>

#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"
#include "fileutil/test_children.h"

namespace kestrune::autoresearch {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::Report;
using fileutil::testing::RunAndKillChild;
using testing::MakeFinding;
using testing::StoreTest;

Finding BigFinding(std::string id, size_t bytes) {
  Finding f = MakeFinding(std::move(id), true);
  f.summary = std::string(bytes, 'x');
  return f;
}

std::vector<std::string> IDs(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(f.id);
  return out;
}

TEST_F(StoreTest, AppendAfterAWriterKilledMidLineKeepsEveryWholeRecord) {
  Task task = Create();
  ASSERT_FALSE(store_.AppendFinding(task.id, MakeFinding("f1", true)));
  ASSERT_FALSE(store_.AppendFinding(task.id, MakeFinding("f2", true)));
  const std::string log = TaskFile(task, "state/findings.jsonl");
  std::mt19937 rng(1);
  auto child = RunAndKillChild(
      [&](int, int out) {
        // The first half of a record, as a writer killed inside its write leaves it.
        std::string line = MustMarshal(BigFinding("torn", 4000));
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || ::write(fd, line.data(), line.size() / 2) < 0) return 1;
        Report(out, "written");
        for (;;) ::pause();
      },
      0, rng);
  ASSERT_TRUE(child.killed());
  ASSERT_EQ(child.lines, std::vector<std::string>{"written"});

  ASSERT_FALSE(store_.AppendFinding(task.id, MakeFinding("f3", true)));
  auto findings = store_.Findings(task.id, 0);
  ASSERT_TRUE(findings) << findings.error().Text();
  EXPECT_EQ(IDs(*findings), (std::vector<std::string>{"f3", "f2", "f1"}));
  auto summary = store_.Summary(task.id);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->finding_count, 3);
  EXPECT_TRUE(ReadFileOrDie(log).ends_with("\"}\n"));
}

TEST_F(StoreTest, RecordsLongerThan64KiBReadBack) {
  Task task = Create();
  ASSERT_FALSE(store_.AppendFinding(task.id, BigFinding("big", 200 * 1024)));
  ASSERT_FALSE(store_.AppendHeartbeat(task.id, {"warning", 1, std::string(70 * 1024, 'm'), clock_.Now()}));
  auto findings = store_.Findings(task.id, 0);
  ASSERT_TRUE(findings) << findings.error().Text();
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].summary.size(), 200u * 1024);
  auto last = store_.LastHeartbeat(task.id);
  ASSERT_TRUE(last) << last.error().Text();
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->message.size(), 70u * 1024);
}

// A file system too small for the next record: a tmpfs where this process may mount
// one, else a file size limit, which fails the write part-way just the same.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") == 0; }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // Leaves about free_bytes of room: fills a file up to the end of the space, then
  // gives a little back.
  void Fill(size_t free_bytes) {
    filler_ = dir_.Join("filler");
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(free_bytes))), 0);
    ::close(fd);
  }

  fileutil::testing::TempDir dir_;
  bool mounted_ = false;
  std::string filler_;
};

TEST_F(FullDisk, AFailedAppendLeavesNothingBehind) {
  FakeClock clock;
  Store store(dir_.path(), clock);
  CreateOptions opts;
  opts.success_criteria = testing::DefaultCriteria();
  auto task = store.CreateTask("fill the disk", opts);
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_FALSE(store.AppendFinding(task->id, MakeFinding("f1", true)));
  const std::string log = task->root + "/state/findings.jsonl";
  const off_t before = static_cast<off_t>(ReadFileOrDie(log).size());
  if (mounted_) {
    Fill(8 * 1024);
    EXPECT_TRUE(store.AppendFinding(task->id, BigFinding("lost", 64 * 1024)));
  } else {
    // The limit leaves room for part of the record.
    auto child = fileutil::testing::RunChildren(1, [&](int, int) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {static_cast<rlim_t>(before + 8 * 1024), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      return store.AppendFinding(task->id, BigFinding("lost", 64 * 1024)) ? 0 : 1;
    });
    ASSERT_TRUE(child[0].exited_zero()) << "the append did not fail";
  }
  EXPECT_EQ(static_cast<off_t>(ReadFileOrDie(log).size()), before);
  if (mounted_) {
    ASSERT_EQ(::unlink(filler_.c_str()), 0);
  }
  ASSERT_FALSE(store.AppendFinding(task->id, MakeFinding("f2", true)));
  auto findings = store.Findings(task->id, 0);
  ASSERT_TRUE(findings) << findings.error().Text();
  EXPECT_EQ(IDs(*findings), (std::vector<std::string>{"f2", "f1"}));
}

}  // namespace
}  // namespace kestrune::autoresearch
