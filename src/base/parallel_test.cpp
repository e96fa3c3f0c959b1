#include "base/parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(Parallel, CoresFromCpuMax) {
  struct Case {
    const char* text;
    std::optional<size_t> cores;
  } cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1},
      {"100000 100000", 1},            {"", std::nullopt},      {"garbage", std::nullopt},
      {"0 100000", std::nullopt},      {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
      {"12x 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CoresFromCpuMax(c.text), c.cores) << c.text;
  EXPECT_GE(UsableCores(), 1u);
}

// Every index exactly once, whether the work stays on the calling thread or is
// shared; beside() once, on the calling thread.
TEST(Parallel, EachIndexRunsOnceAndBesideOnTheCallingThread) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
    std::vector<std::atomic<int>> runs(n);
    int beside = 0;
    const auto caller = std::this_thread::get_id();
    std::thread::id beside_on;
    ParallelFor(n, 16, 8, [&](size_t i) { runs[i].fetch_add(1); },
                [&] {
                  ++beside;
                  beside_on = std::this_thread::get_id();
                });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " " << i;
    EXPECT_EQ(beside, 1);
    EXPECT_EQ(beside_on, caller);
  }
}

// A callback that throws, on whichever thread and at whichever point, leaves no
// thread running (one left would end the process) and its exception reaches the
// caller; no index runs twice, and none is begun after the failure was seen by all.
TEST(Parallel, AThrowingCallbackJoinsEveryThreadAndPassesTheExceptionOn) {
  struct Case {
    const char* name;
    size_t n;
    size_t throw_at;  // n for none
    bool beside_throws;
  } cases[] = {
      {"the first index, shared work", 1000, 0, false},
      {"a late index, shared work", 1000, 997, false},
      {"on the calling thread alone", 10, 3, false},
      {"beside", 1000, 1000, true},
      {"beside and an index", 1000, 500, true},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.n);
    std::string caught;
    try {
      ParallelFor(c.n, 16, 8,
                  [&](size_t i) {
                    runs[i].fetch_add(1);
                    if (i == c.throw_at) throw std::runtime_error("index " + std::to_string(i));
                  },
                  [&] {
                    if (c.beside_throws) throw std::runtime_error("beside");
                  });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    if (c.beside_throws) {
      EXPECT_TRUE(caught == "beside" || caught == "index " + std::to_string(c.throw_at)) << c.name << ": " << caught;
    } else {
      EXPECT_EQ(caught, "index " + std::to_string(c.throw_at)) << c.name;
    }
    for (size_t i = 0; i < c.n; ++i) EXPECT_LE(runs[i].load(), 1) << c.name << " " << i;
  }
}

// Two parts on one set of threads: every index of each exactly once, between() and
// beside() once each on the calling thread, no index of the second part before
// between() has returned its count, and beside() only after it too.
TEST(Parallel, ThenRunsEachIndexOfBothPartsOnceAfterBetween) {
  struct Case {
    size_t n1, n2;
  } cases[] = {{0, 0}, {0, 1000}, {3, 1000}, {1000, 0}, {1000, 5}, {1000, 1000}, {256, 10000}};
  const auto caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> first(c.n1), second(c.n2);
    std::atomic<bool> counted{false}, early{false};
    int between = 0, beside = 0;
    bool between_on_caller = false, beside_on_caller = false, beside_early = false;
    ParallelForFilesThen(
        c.n1, 1, 17, [&](size_t i) { first[i].fetch_add(1); },
        [&] {
          ++between;
          between_on_caller = std::this_thread::get_id() == caller;
          counted = true;
          return c.n2;
        },
        64,
        [&](size_t i) {
          if (!counted) early = true;
          second[i].fetch_add(1);
        },
        [&] {
          ++beside;
          beside_on_caller = std::this_thread::get_id() == caller;
          beside_early = !counted;
        });
    const std::string name = std::to_string(c.n1) + "/" + std::to_string(c.n2);
    for (size_t i = 0; i < c.n1; ++i) ASSERT_EQ(first[i].load(), 1) << name << " first " << i;
    for (size_t i = 0; i < c.n2; ++i) ASSERT_EQ(second[i].load(), 1) << name << " second " << i;
    EXPECT_EQ(between, 1) << name;
    EXPECT_EQ(beside, 1) << name;
    EXPECT_TRUE(between_on_caller) << name;
    EXPECT_TRUE(beside_on_caller) << name;
    EXPECT_FALSE(early) << name;
    EXPECT_FALSE(beside_early) << name;
  }
}

// A throw anywhere reaches the caller with every thread joined and no index run
// twice; when between() throws, nothing of the second part runs.
TEST(Parallel, ThenPassesAThrowOnAndJoinsEveryThread) {
  enum class Where { kFirst, kBetween, kSecond, kBeside };
  struct Case {
    const char* name;
    size_t n1;
    Where where;
  } cases[] = {
      {"an index of the first part, shared", 1000, Where::kFirst},
      {"an index of the first part, alone", 3, Where::kFirst},
      {"between, shared", 1000, Where::kBetween},
      {"between, alone", 3, Where::kBetween},
      {"an index of the second part", 1000, Where::kSecond},
      {"beside", 1000, Where::kBeside},
  };
  constexpr size_t kSecond = 5000;
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> first(c.n1), second(kSecond);
    std::string caught;
    bool beside_ran = false;
    try {
      ParallelForFilesThen(
          c.n1, 1, 17,
          [&](size_t i) {
            first[i].fetch_add(1);
            if (c.where == Where::kFirst && i == c.n1 / 2) throw std::runtime_error("first");
          },
          [&] {
            if (c.where == Where::kBetween) throw std::runtime_error("between");
            return kSecond;
          },
          64,
          [&](size_t i) {
            second[i].fetch_add(1);
            if (c.where == Where::kSecond && i == kSecond - 7) throw std::runtime_error("second");
          },
          [&] {
            beside_ran = true;
            if (c.where == Where::kBeside) throw std::runtime_error("beside");
          });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    const char* expected[] = {"first", "between", "second", "beside"};
    EXPECT_EQ(caught, expected[static_cast<int>(c.where)]) << c.name;
    for (size_t i = 0; i < c.n1; ++i) EXPECT_LE(first[i].load(), 1) << c.name << " first " << i;
    for (size_t i = 0; i < kSecond; ++i) EXPECT_LE(second[i].load(), 1) << c.name << " second " << i;
    if (c.where == Where::kBetween) {
      EXPECT_FALSE(beside_ran) << c.name;
      for (size_t i = 0; i < kSecond; ++i) ASSERT_EQ(second[i].load(), 0) << c.name << " second " << i;
    }
  }
}

// started() runs on each thread started for the work, before any index of its own,
// and never on the calling thread.
TEST(Parallel, StartedRunsOnEachStartedThreadOnly) {
  std::mutex mu;
  std::set<std::thread::id> started, ran_elsewhere;
  const auto caller = std::this_thread::get_id();
  bool index_before_start = false;
  ParallelFor(
      1000, 16, 8,
      [&](size_t) {
        std::lock_guard lock(mu);
        const auto self = std::this_thread::get_id();
        if (self == caller) return;
        ran_elsewhere.insert(self);
        if (!started.count(self)) index_before_start = true;
      },
      [] {},
      [&] {
        std::lock_guard lock(mu);
        EXPECT_TRUE(started.insert(std::this_thread::get_id()).second) << "started twice on one thread";
      });
  EXPECT_FALSE(started.count(caller));
  EXPECT_FALSE(index_before_start);
  EXPECT_LE(started.size(), 7u);
  if (UsableCores() > 1) {
    EXPECT_FALSE(started.empty());
  }
  for (const auto& id : ran_elsewhere) EXPECT_TRUE(started.count(id));
}

// Threads doing file work read through descriptors the caller opened before it, and
// the calling thread stays on the table the rest of the process shares: a file that
// another thread opens afterwards is open for the caller under the same number.
TEST(Parallel, FileWorkReadsThroughTheCallersDescriptorsAndLeavesItsTableShared) {
  char tmpl[] = "/tmp/kestrune-parallel-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  constexpr size_t kFiles = 512;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = std::to_string(i * 7);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // A thread of the process made before the work, which opens a file when asked.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, done = false;
  int opened = -1;
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
    opened = ::open((dir + "/0").c_str(), O_RDONLY | O_CLOEXEC);
    done = true;
    cv.notify_all();
  });

  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  std::vector<std::string> read(kFiles);
  ParallelForFiles(kFiles, 8, 8, [&](size_t i) {
    const int fd = ::openat(dirfd, std::to_string(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) read[i].assign(buf, static_cast<size_t>(n));
  }, [] {});
  for (size_t i = 0; i < kFiles; ++i) ASSERT_EQ(read[i], std::to_string(i * 7)) << i;

  {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  other.join();
  ASSERT_GE(opened, 0);
  struct stat by_caller{}, by_path{};
  EXPECT_EQ(::fstat(opened, &by_caller), 0) << "the caller's table lost the process's new descriptor";
  ASSERT_EQ(::stat((dir + "/0").c_str(), &by_path), 0);
  EXPECT_EQ(by_caller.st_ino, by_path.st_ino);
  ::close(opened);
  ::close(dirfd);
  for (size_t i = 0; i < kFiles; ++i) ::unlink((dir + "/" + std::to_string(i)).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kestrune
