// A writer that appends messages save after save, killed with SIGKILL at random
// moments (in the middle of an append, of its sync, of the sidecar's record): the
// file always loads, as the history the writer had before its last save or after
// it.
//
// The writer reports on a pipe, one write each, "start <n>" before it adds the
// messages up to the n-th and "done <n>" once the save of them returned. Whatever
// the interleaving of the kill with these, the saves that returned hold at least
// the last "done", the save in flight at most the last "start", and a save leaves
// the old history or the new one: the file holds exactly one of the two.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "base/strings.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

// The k-th message the writer appends (from 1): now and then a long one, so that
// kills land inside the write of its bytes too.
provider::Message appendCrashMessage(int k) {
  size_t size = k % 3 == 0 ? (size_t{2} << 20) + static_cast<size_t>(k) % 4096
                           : 32 + static_cast<size_t>(k) * 7919 % 8192;
  provider::Message m;
  m.role = k % 2 == 1 ? "user" : "assistant";
  m.content = "m" + std::to_string(k) + " " + std::string(size, static_cast<char>('a' + k % 26));
  return m;
}

int appendCrashWriter(const std::string& path, int out, unsigned seed) {
  auto session = LoadSession(path);
  if (!session) {
    fileutil::testing::Report(out, "error load: " + session.error().Text());
    return 3;
  }
  // The first save after a load writes the file whole (and so drops a torn tail
  // the last writer left); the kills are meant for the appends after it.
  if (Error err = SaveSnapshot(**session, path)) {
    fileutil::testing::Report(out, "error first save: " + err.Text());
    return 1;
  }
  int n = static_cast<int>((*session)->Snapshot().size()) - 1;
  fileutil::testing::Report(out, "loaded " + std::to_string(n));
  std::mt19937 rng(seed);
  for (int saves = 0; saves < 500; ++saves) {
    int end = n + 1 + static_cast<int>(rng() % 3);
    fileutil::testing::Report(out, "start " + std::to_string(end));
    for (int k = n + 1; k <= end; ++k) (*session)->Add(appendCrashMessage(k));
    if (Error err = SaveSnapshot(**session, path)) {
      fileutil::testing::Report(out, "error save: " + err.Text());
      return 1;
    }
    fileutil::testing::Report(out, "done " + std::to_string(end));
    n = end;
  }
  return 0;
}

struct AppendCrashReport {
  int loaded = -1;
  int done = -1;     // the last save that returned, as a message count
  int started = -1;  // the last save begun
  std::string error;
};

AppendCrashReport readAppendCrashReport(const std::vector<std::string>& lines) {
  AppendCrashReport r;
  for (const std::string& line : lines) {
    int n = 0;
    if (std::sscanf(line.c_str(), "loaded %d", &n) == 1) {
      r.loaded = r.done = r.started = n;
    } else if (std::sscanf(line.c_str(), "start %d", &n) == 1) {
      r.started = n;
    } else if (std::sscanf(line.c_str(), "done %d", &n) == 1) {
      r.done = n;
    } else {
      r.error += line + "\n";
    }
  }
  return r;
}

TEST(SessionAppendCrash, KilledWriterLeavesTheOldHistoryOrTheNew) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("sessions/s.jsonl");
  auto fresh = [&] {
    std::remove(BranchMetaPath(path).c_str());
    ASSERT_FALSE(Save(*NewSession("sys"), path));
  };
  fresh();
  std::mt19937 rng(20261217);
  int torn = 0;
  int cycles = 0;
  // The writers come from a fork server made now: forks from the test process, which
  // the sanitizer grows by the megabytes each cycle frees, cost a fifth of the loop.
  fileutil::testing::ForkServer writers(
      [&path](long seed, int out) { return appendCrashWriter(path, out, static_cast<unsigned>(seed)); });
  for (; cycles < 40; ++cycles) {
    SCOPED_TRACE("cycle " + std::to_string(cycles));
    unsigned seed = static_cast<unsigned>(rng());
    auto outcome = fileutil::testing::RunAndKillChild(writers, seed, 60000, rng);
    AppendCrashReport report = readAppendCrashReport(outcome.lines);
    ASSERT_TRUE(report.error.empty()) << report.error;
    ASSERT_GE(report.loaded, 0) << "the writer never reported";
    ASSERT_TRUE(outcome.killed() || outcome.exited_zero()) << outcome.status;

    auto loaded = LoadSession(path);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    Messages got = (*loaded)->Snapshot();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].content, "sys");
    int held = static_cast<int>(got.size()) - 1;
    EXPECT_TRUE(held == report.done || held == report.started)
        << "file holds " << held << " messages; last save returned with " << report.done
        << ", last begun for " << report.started;
    for (int k = 1; k <= held; ++k) {
      if (got[static_cast<size_t>(k)] != appendCrashMessage(k)) {
        ADD_FAILURE() << "message " << k << " is not the one written";
        break;
      }
    }
    size_t bytes = fileutil::testing::ReadFileOrDie(path).size();
    if (bytes != encodeSessionMessages(got)->size()) ++torn;
    loaded->reset();
    if (bytes > (size_t{12} << 20)) fresh();  // keep the loads of the next writers short
  }
  std::printf("%d kill cycles, %d left a torn tail\n", cycles, torn);
}

}  // namespace
}  // namespace kestrune::agent
