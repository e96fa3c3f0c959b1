// The session order kept between listings, over real session files, sidecars and
// cleanup markers: whatever changes between two listings, the kept listing is the
// one a fresh ListSessionOrder gives, and it reads only the sidecars that changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"

namespace kestrune::agent {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::HeldFiles;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

constexpr int64_t kOrderBaseMs = 1767225600000;  // 2026-01-01

// A session with one prompt whose sidecar says it was last active at active_ms.
void orderSession(const std::string& path, int64_t active_ms) {
  auto s = NewSession("sys");
  provider::Message m;
  m.role = "user";
  m.content = "a prompt of " + fs::path(path).filename().string();
  s->Add(m);
  ASSERT_FALSE(Save(*s, path));
  ASSERT_FALSE(UpdateBranchMetaPreserveUpdated(
      path, [&](BranchMeta& b) { b.updated_at = Time::UnixMilli(active_ms); }));
}

void setActive(const std::string& path, int64_t active_ms) {
  ASSERT_FALSE(UpdateBranchMetaPreserveUpdated(
      path, [&](BranchMeta& b) { b.updated_at = Time::UnixMilli(active_ms); }));
}

std::vector<std::string> orderNames(const std::vector<SessionOrderInfo>& order) {
  std::vector<std::string> out;
  for (const auto& o : order) out.push_back(fs::path(o.path).filename().string());
  return out;
}

// The kept listing of dir after a step agrees with a fresh one, entries and paths, and
// read as many sidecars as the step says.
void expectKeptIsFresh(SessionOrderCache& cache, const std::string& dir, const std::string& step,
                       size_t reads) {
  auto kept = cache.List(dir);
  ASSERT_TRUE(kept) << step << ": " << kept.error().Text();
  auto fresh = ListSessionOrder(dir);
  ASSERT_TRUE(fresh) << step;
  EXPECT_EQ(orderNames(*kept), orderNames(*fresh)) << step;
  EXPECT_TRUE(*kept == *fresh) << step;
  EXPECT_EQ(cache.LastReads(), reads) << step;
  // The paths alone, as the prompt history takes them, in the same order.
  auto paths = cache.ListPaths(dir);
  ASSERT_TRUE(paths) << step;
  std::vector<std::string> fresh_paths;
  for (const auto& o : *fresh) fresh_paths.push_back(o.path);
  EXPECT_EQ(*paths, fresh_paths) << step;
}

// The clock stands far ahead, so every sidecar read counts as settled and only its
// status decides. Each change runs while the directory's files are held open: the
// kernel then cannot give a removed file's inode number to its replacement, which
// within one tick of the file system's clock would look the same (that case is the
// settle time's, below).
TEST(SessionOrderCache, ChangesBetweenListingsShowAsAFreshListingShows) {
  TempDir tmp;
  const std::string dir = tmp.Join("sessions");
  fs::create_directories(dir);
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  orderSession(at("a.jsonl"), kOrderBaseMs + 3000);
  orderSession(at("b.jsonl"), kOrderBaseMs + 2000);
  orderSession(at("c.jsonl"), kOrderBaseMs + 1000);
  FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
  SessionOrderCache cache(clock);

  struct Step {
    std::string name;
    std::function<void()> change;
    size_t reads;  // sidecars the kept listing reads after the change
  } steps[] = {
      {"first listing", [] {}, 3},
      {"nothing changed", [] {}, 0},
      {"b active last", [&] { setActive(at("b.jsonl"), kOrderBaseMs + 9000); }, 1},
      {"a renamed", [&] { ASSERT_FALSE(RenameSession(at("a.jsonl"), "a title")); }, 1},
      {"d added", [&] { orderSession(at("d.jsonl"), kOrderBaseMs + 500); }, 1},
      {"e added without a sidecar",
       [&] {
         WriteFileOrDie(at("e.jsonl"), R"({"role":"user","content":"hi"})"
                                       "\n");
       },
       0},
      {"c's sidecar removed", [&] { fs::remove(at("c.jsonl.meta")); }, 0},
      {"c's sidecar back, damaged", [&] { WriteFileOrDie(at("c.jsonl.meta"), "{\"id\":"); }, 1},
      {"a damaged sidecar is read each time", [] {}, 1},
      {"c's sidecar mended", [&] { setActive(at("c.jsonl"), kOrderBaseMs + 8000); }, 1},
      {"a sidecar without a creation time is read each time",
       [&] { WriteFileOrDie(at("d.jsonl.meta"), R"({"id":"d","updated_at":"2026-01-01T00:00:07Z"})"); }, 1},
      {"d's transcript removed, its sidecar left", [&] { fs::remove(at("d.jsonl")); }, 0},
      {"a hidden by a cleanup marker", [&] { ASSERT_FALSE(MarkCleanupPending(at("a.jsonl"), "delete")); }, 0},
      {"a's marker cleared", [&] { ASSERT_FALSE(ClearCleanupPending(at("a.jsonl"))); }, 1},
      {"b moved to the trash",
       [&] {
         fs::create_directories(at(".trash"));
         fs::rename(at("b.jsonl"), at(".trash/b.jsonl"));
         fs::rename(at("b.jsonl.meta"), at(".trash/b.jsonl.meta"));
       },
       0},
      {"b restored",
       [&] {
         fs::rename(at(".trash/b.jsonl"), at("b.jsonl"));
         fs::rename(at(".trash/b.jsonl.meta"), at("b.jsonl.meta"));
       },
       1},
      {"b removed and made again, older",
       [&] {
         fs::remove(at("b.jsonl"));
         fs::remove(at("b.jsonl.meta"));
         orderSession(at("b.jsonl"), kOrderBaseMs + 100);
       },
       1},
      {"a's sidecar a link to c's",
       [&] {
         fs::remove(at("a.jsonl.meta"));
         fs::create_symlink("c.jsonl.meta", at("a.jsonl.meta"));
       },
       1},
      {"the link's target changed", [&] { setActive(at("c.jsonl"), kOrderBaseMs + 7000); }, 2},
      {"a's sidecar a directory",
       [&] {
         fs::remove(at("a.jsonl.meta"));
         fs::create_directories(at("a.jsonl.meta"));
       },
       1},
      {"a transcript turned into a directory (a's sidecar still read each time)",
       [&] {
         fs::remove(at("e.jsonl"));
         fs::create_directories(at("e.jsonl"));
       },
       1},
      {"the directory removed", [&] { fs::remove_all(dir); }, 0},
      {"the directory made again",
       [&] {
         fs::create_directories(dir);
         orderSession(at("f.jsonl"), kOrderBaseMs);
       },
       1},
  };
  for (const Step& s : steps) {
    {
      std::optional<HeldFiles> held;
      if (fs::is_directory(dir)) held.emplace(dir);
      s.change();
    }
    expectKeptIsFresh(cache, dir, s.name, s.reads);
  }
}

// A sidecar read while its change could still share a tick of the file system's
// clock with the next one is read again, so a change that keeps its size and its
// times shows.
TEST(SessionOrderCache, ASidecarReadBeforeItSettledIsReadAgain) {
  TempDir tmp;
  const std::string path = tmp.Join("a.jsonl");
  orderSession(path, kOrderBaseMs + 1000);
  orderSession(tmp.Join("b.jsonl"), kOrderBaseMs + 2000);
  FakeClock clock(SystemClock().Now());
  SessionOrderCache cache(clock);
  ASSERT_EQ(orderNames(*cache.List(tmp.path())), (std::vector<std::string>{"b.jsonl", "a.jsonl"}));
  EXPECT_EQ(cache.LastReads(), 2u);

  // In place, the same number of bytes, the old modification time put back.
  struct stat before {};
  ASSERT_EQ(::stat((path + ".meta").c_str(), &before), 0);
  std::string data = fileutil::testing::ReadFileOrDie(path + ".meta");
  const size_t at = data.find("2026-01-01T00:00:01Z");
  ASSERT_NE(at, std::string::npos) << data;
  data.replace(at, 20, "2026-01-01T00:00:09Z");
  {
    int fd = ::open((path + ".meta").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  auto kept = cache.List(tmp.path());
  EXPECT_EQ(orderNames(*kept), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_TRUE(*kept == *ListSessionOrder(tmp.path()));
  EXPECT_EQ(cache.LastReads(), 2u);

  // Once the clock has moved on, each is read once more and then kept.
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(orderNames(*cache.List(tmp.path())), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  EXPECT_EQ(cache.LastReads(), 2u);
  EXPECT_TRUE(*cache.List(tmp.path()) == *ListSessionOrder(tmp.path()));
  EXPECT_EQ(cache.LastReads(), 0u);
}

// The directory's entries are read again only when its status changed, or when it
// had changed too shortly before they were read; a sidecar rewritten in place, which
// leaves the directory as it was, still shows.
TEST(SessionOrderCache, AnUnchangedDirectoryIsNotReadAgainYetSidecarsRewrittenInPlaceShow) {
  TempDir tmp;
  const std::string dir = tmp.Join("sessions");
  fs::create_directories(dir);
  orderSession(dir + "/a.jsonl", kOrderBaseMs + 1000);
  orderSession(dir + "/b.jsonl", kOrderBaseMs + 2000);
  // Just changed: read each time until it has settled.
  FakeClock clock(SystemClock().Now());
  SessionOrderCache cache(clock);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(orderNames(*cache.List(dir)), (std::vector<std::string>{"b.jsonl", "a.jsonl"}));
    EXPECT_TRUE(cache.LastReadEntries()) << i;
  }
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(cache.List(dir));
  EXPECT_TRUE(cache.LastReadEntries());
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> order;
    bool entries;  // whether the directory's entries are read again
    size_t reads;
  } steps[] = {
      {"nothing changed", [] {}, {"b.jsonl", "a.jsonl"}, false, 0},
      {"a's sidecar rewritten in place",
       [&] {
         std::string data = fileutil::testing::ReadFileOrDie(dir + "/a.jsonl.meta");
         const size_t at = data.find("2026-01-01T00:00:01Z");
         ASSERT_NE(at, std::string::npos) << data;
         data.replace(at, 20, "2026-01-01T00:00:09Z");
         WriteFileOrDie(dir + "/a.jsonl.meta", data);
       },
       {"a.jsonl", "b.jsonl"},
       false,
       1},
      {"c added", [&] { orderSession(dir + "/c.jsonl", kOrderBaseMs + 5000); }, {"a.jsonl", "c.jsonl", "b.jsonl"}, true, 1},
      {"a hidden by a cleanup marker",
       [&] { ASSERT_FALSE(MarkCleanupPending(dir + "/a.jsonl", "delete")); },
       {"c.jsonl", "b.jsonl"},
       true,
       0},
      {"nothing changed again", [] {}, {"c.jsonl", "b.jsonl"}, false, 0},
  };
  for (const Step& s : steps) {
    {
      HeldFiles held(dir);
      s.change();
    }
    auto kept = cache.List(dir);
    ASSERT_TRUE(kept) << s.name;
    EXPECT_EQ(orderNames(*kept), s.order) << s.name;
    EXPECT_TRUE(*kept == *ListSessionOrder(dir)) << s.name;
    EXPECT_EQ(cache.LastReadEntries(), s.entries) << s.name;
    EXPECT_EQ(cache.LastReads(), s.reads) << s.name;
    auto paths = cache.ListPaths(dir);
    ASSERT_TRUE(paths) << s.name;
    std::vector<std::string> names;
    for (const auto& p : *paths) names.push_back(fs::path(p).filename().string());
    EXPECT_EQ(names, s.order) << s.name;
  }
}

// Several directories at once, and more than are kept: each listing is its own
// directory's, and one pushed out is read whole again.
TEST(SessionOrderCache, DirectoriesAreKeptApartAndTheOldestGoes) {
  TempDir tmp;
  FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
  SessionOrderCache cache(clock);
  const size_t dirs = SessionOrderCache::kMaxDirs + 1;
  for (size_t i = 0; i < dirs; ++i) {
    const std::string dir = tmp.Join("d" + std::to_string(i));
    fs::create_directories(dir);
    orderSession(dir + "/s" + std::to_string(i) + ".jsonl", kOrderBaseMs);
    auto listed = cache.List(dir);
    ASSERT_TRUE(listed);
    EXPECT_EQ(orderNames(*listed), (std::vector<std::string>{"s" + std::to_string(i) + ".jsonl"}));
  }
  // d0 was listed longest ago and went when the last one came.
  ASSERT_TRUE(cache.List(tmp.Join("d0")));
  EXPECT_EQ(cache.LastReads(), 1u);
  ASSERT_TRUE(cache.List(tmp.Join("d" + std::to_string(dirs - 1))));
  EXPECT_EQ(cache.LastReads(), 0u);
  // A directory that cannot be listed fails as ListSessionOrder fails.
  WriteFileOrDie(tmp.Join("file"), "x");
  auto failed = cache.List(tmp.Join("file"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), ListSessionOrder(tmp.Join("file")).error().Text());
}

// A directory of enough sessions that a listing reads their sidecars on several
// threads: sidecars missing, damaged or without a creation time, sessions hidden by
// a cleanup marker, and equal times, whose ties go by path. However the reads were
// shared out, the kept listing is the fresh one and counts the same reads.
TEST(SessionOrderCache, ManySidecarsReadTogetherListAsAFreshListing) {
  TempDir tmp;
  const std::string dir = tmp.Join("sessions");
  fs::create_directories(dir);
  const int sessions = static_cast<int>(SessionOrderCache::kParallelReads) + 40;
  auto path = [&](int i) { return dir + "/s" + std::to_string(i) + ".jsonl"; };
  auto sidecar = [&](int i, int64_t active_ms) {
    const std::string at = FormatRFC3339Nano(Time::UnixMilli(active_ms).UTC());
    WriteFileOrDie(path(i) + ".meta", R"({"id":"s)" + std::to_string(i) + R"(","created_at":")" +
                                          FormatRFC3339Nano(Time::UnixMilli(kOrderBaseMs).UTC()) +
                                          R"(","updated_at":")" + at + R"("})");
  };
  // Read at every listing: a damaged sidecar and one without a creation time.
  size_t always_read = 0, present = 0;
  for (int i = 0; i < sessions; ++i) {
    WriteFileOrDie(path(i), R"({"role":"user","content":"prompt )" + std::to_string(i) + "\"}\n");
    if (i % 7 == 0) continue;  // no sidecar: the transcript's own time stands in
    ++present;
    if (i % 11 == 0) {
      WriteFileOrDie(path(i) + ".meta", "{\"id\":");
      ++always_read;
    } else if (i % 13 == 0) {
      WriteFileOrDie(path(i) + ".meta", R"({"id":"x","updated_at":"2026-01-01T00:00:07Z"})");
      ++always_read;
    } else {
      sidecar(i, kOrderBaseMs + (i / 2) * 1000);  // two sessions share each time
    }
  }
  for (int i = 5; i < sessions; i += 17) ASSERT_FALSE(MarkCleanupPending(path(i), "delete"));
  size_t hidden_present = 0;
  for (int i = 5; i < sessions; i += 17) hidden_present += i % 7 != 0 ? 1 : 0;
  size_t hidden_always = 0;
  for (int i = 5; i < sessions; i += 17) hidden_always += i % 7 != 0 && (i % 11 == 0 || i % 13 == 0) ? 1 : 0;

  FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
  SessionOrderCache cache(clock);
  const int changed[] = {1, 2, 40, 100, sessions - 1};
  struct Step {
    std::string name;
    std::function<void()> change;
    size_t reads;
  } steps[] = {
      {"first listing", [] {}, present - hidden_present},
      {"nothing changed", [] {}, always_read - hidden_always},
      {"a few active last",
       [&] {
         for (int i : changed) sidecar(i, kOrderBaseMs + 900000 + i);
       },
       always_read - hidden_always + std::size(changed)},
      {"two more sessions with the same time as another",
       [&] {
         for (int i : {sessions, sessions + 1}) {
           WriteFileOrDie(path(i), R"({"role":"user","content":"late"})"
                                   "\n");
           sidecar(i, kOrderBaseMs + 900000 + 40);
         }
       },
       always_read - hidden_always + 2},
  };
  for (const Step& s : steps) {
    {
      HeldFiles held(dir);
      s.change();
    }
    expectKeptIsFresh(cache, dir, s.name, s.reads);
  }
  // Newest first, ties by path, the hidden ones left out.
  auto listed = *cache.List(dir);
  EXPECT_EQ(listed.size(), static_cast<size_t>(sessions + 2) - (sessions - 5 + 16) / 17);
  for (size_t i = 1; i < listed.size(); ++i) {
    const auto& a = listed[i - 1];
    const auto& b = listed[i];
    EXPECT_TRUE(a.last_activity_at.After(b.last_activity_at) ||
                (a.last_activity_at.Equal(b.last_activity_at) && a.path < b.path))
        << a.path << " before " << b.path;
  }
}

// A directory named with leading blanks: a session's cleanup marker is named from
// its trimmed path and so lies in the directory of that name, which the listing
// looks at for each session; the other names' markers lie beside them.
TEST(SessionOrderCache, AMarkerOutsideTheDirectoryHidesItsSession) {
  TempDir tmp;
  const std::string before = fs::current_path().string();
  fs::current_path(tmp.path());
  struct Back {
    std::string to;
    ~Back() { fs::current_path(to); }
  } back{before};
  for (const std::string dir : {"  blank", "plain"}) {
    fs::create_directories(dir);
    fs::create_directories(std::string(strings::TrimSpace(dir)));
    orderSession(dir + "/a.jsonl", kOrderBaseMs + 2000);
    orderSession(dir + "/b.jsonl", kOrderBaseMs + 1000);
    FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
    SessionOrderCache cache(clock);
    ASSERT_EQ(orderNames(*cache.List(dir)), (std::vector<std::string>{"a.jsonl", "b.jsonl"})) << dir;
    ASSERT_FALSE(MarkCleanupPending(dir + "/a.jsonl", "delete"));
    EXPECT_EQ(fs::exists(std::string(strings::TrimSpace(dir)) + "/a.cleanup-pending.json"), true) << dir;
    for (int i = 0; i < 2; ++i) {
      auto kept = cache.List(dir);
      ASSERT_TRUE(kept) << dir;
      EXPECT_EQ(orderNames(*kept), (std::vector<std::string>{"b.jsonl"})) << dir << " " << i;
      EXPECT_TRUE(*kept == *ListSessionOrder(dir)) << dir;
    }
    ASSERT_FALSE(ClearCleanupPending(dir + "/a.jsonl"));
    EXPECT_EQ(orderNames(*cache.List(dir)), (std::vector<std::string>{"a.jsonl", "b.jsonl"})) << dir;
  }
}

// However the directory is spelled, each listed path is the directory and the name
// joined and cleaned, kept or fresh.
TEST(SessionOrderCache, PathsAreTheDirectoryAndTheNameJoined) {
  TempDir tmp;
  const std::string before = fs::current_path().string();
  struct Back {
    std::string to;
    ~Back() { fs::current_path(to); }
  } back{before};
  const std::string abs = tmp.Join("sessions");
  fs::create_directories(abs);
  fs::create_directories(tmp.Join("x"));
  orderSession(abs + "/a.jsonl", kOrderBaseMs + 2000);
  orderSession(abs + "/b.jsonl", kOrderBaseMs + 1000);
  struct Case {
    std::string cwd, dir;
  } cases[] = {
      {"/", abs},
      {"/", abs + "/"},
      {"/", tmp.path() + "//x/..//sessions/./"},
      {tmp.path(), "sessions"},
      {tmp.path(), "./sessions/"},
      {tmp.path() + "/x", "../sessions"},
      {abs, "."},
  };
  for (const Case& c : cases) {
    fs::current_path(c.cwd);
    FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
    SessionOrderCache cache(clock);
    const std::vector<std::string> want{filepath::Join(c.dir, "a.jsonl"), filepath::Join(c.dir, "b.jsonl")};
    for (int i = 0; i < 2; ++i) {
      auto paths = cache.ListPaths(c.dir);
      ASSERT_TRUE(paths) << c.dir;
      EXPECT_EQ(*paths, want) << c.cwd << " " << c.dir << " " << i;
    }
    auto fresh = ListSessionOrder(c.dir);
    ASSERT_TRUE(fresh) << c.dir;
    ASSERT_EQ(fresh->size(), 2u) << c.dir;
    EXPECT_EQ((*fresh)[0].path, want[0]) << c.dir;
    EXPECT_EQ((*fresh)[1].path, want[1]) << c.dir;
  }
}

// Listings from several threads while sidecars change: each is whole and in order
// (under ThreadSanitizer, the kept order is shared state).
TEST(SessionOrderCache, ListingsFromSeveralThreadsWhileSidecarsChange) {
  TempDir tmp;
  constexpr int kSessions = 6;
  for (int i = 0; i < kSessions; ++i)
    orderSession(tmp.Join("s" + std::to_string(i) + ".jsonl"), kOrderBaseMs + i);
  FakeClock clock(SystemClock().Now().Add(std::chrono::hours(1)));
  SessionOrderCache cache(clock);
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int round = 0; round < 30; ++round) {
      setActive(tmp.Join("s" + std::to_string(round % kSessions) + ".jsonl"), kOrderBaseMs + 100 + round);
      ++changes;
    }
  });
  std::vector<std::thread> listers;
  for (int t = 0; t < 3; ++t) {
    listers.emplace_back([&] {
      // Until a listing that began after the last change.
      for (bool last = false; !last;) {
        last = changes.load() == 30;
        auto listed = cache.List(tmp.path());
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), static_cast<size_t>(kSessions));
        for (size_t i = 1; i < listed->size(); ++i)
          EXPECT_FALSE((*listed)[i].last_activity_at.After((*listed)[i - 1].last_activity_at));
      }
    });
  }
  changer.join();
  for (auto& l : listers) l.join();
  EXPECT_TRUE(*cache.List(tmp.path()) == *ListSessionOrder(tmp.path()));
}

}  // namespace
}  // namespace kestrune::agent
