/*
 * Exercises the history file through recording, advice, decoding failures, failed writes and
 * concurrent use. The fixture writes histories straight to the path the code under test is
 * expected to use, so a test can set up samples without timing real starts. Each check then goes
 * through the public functions or reads the file's text.
 */
#include "plugin/startup_stats.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "plugin/plugin_test_util.h"
#include "plugin/schema_cache.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class StartupStatsTest : public testing::PluginTest {
 protected:
  // Built by hand rather than with statsPath, so that the tests can check statsPath against it.
  std::string Path(const std::string& name = "srv") const {
    return base_ + "/cache/mcp/" + slug(name) + ".stats.json";
  }
  // Replaces the whole history of name, so nothing from an earlier case remains.
  void Samples(const std::vector<int64_t>& ms, const std::string& name = "srv") {
    StartupStats s;
    s.version = 1;
    s.samples_ms = ms;
    ASSERT_FALSE(writeStatsAtomic(Path(name), s));
  }
};

TEST_F(StartupStatsTest, RecordingAppendsAndSlides) {
  // The 999us must vanish, since times are cut to whole milliseconds.
  ASSERT_FALSE(RecordStartup("My Server", 7900ms + 999us));
  EXPECT_EQ(statsPath("My Server"), Path("My Server"));
  const std::string text = ReadFileOrDie(Path("My Server"));
  // Pins the order of the keys as well as the values; last_seen varies, so the match stops at its
  // opening quote.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"samples_ms":[7900],"last_seen":")")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ASSERT_TRUE(loadStats(Path("My Server")).last_seen.Sub(SystemClock().Now()) < 1min);

  ASSERT_FALSE(RecordStartup("srv", -5ms));
  // With the one before, 21 records for 20 places.
  for (int i = 1; i <= 20; ++i) ASSERT_FALSE(RecordStartup("srv", std::chrono::milliseconds(i)));
  std::vector<int64_t> want;
  for (int i = 1; i <= 20; ++i) want.push_back(i);
  EXPECT_EQ(loadStats(Path()).samples_ms, want);  // the first, 0 for -5ms, went
}

TEST_F(StartupStatsTest, Recommendations) {
  // A count of 0 stands for the default of three. In the first row 6000, 5000 and 5200 all reach
  // 5000 and the older 4000 is out of the window; in the second the last one, 4999, spoils the
  // run.
  struct Case {
    std::vector<int64_t> samples;
    Duration budget;
    int count;
    bool demote;
    Duration p99;
  } cases[] = {
      {{4000, 6000, 5000, 5200}, 5s, 0, true, 6s},
      {{4000, 6000, 5000, 4999}, 5s, 0, false, 6s},
      {{4000, 6000}, 5s, 0, false, 6s},               // fewer than three
      {{5000, 5000, 5000}, 5s + 999us, 3, true, 5s},  // equal to the budget in whole ms is slow
      {{100, 6000}, 5s, 1, true, 6s},
      {{6000, 6000, 6000}, 0s, 3, false, 0s},  // no budget, not even read
  };
  for (const auto& c : cases) {
    Samples(c.samples);
    Recommendation r = Recommend("srv", c.budget, c.count);
    EXPECT_EQ(r.demote, c.demote) << c.samples.back();
    EXPECT_EQ(r.p99, c.p99) << c.samples.back();
    // A message must come with a demotion and not without one.
    EXPECT_EQ(r.message.empty(), !c.demote);
  }
  Samples({4000, 6000, 5000, 5200});
  EXPECT_EQ(
      Recommend("srv", 5s).message,
      "plugin \"srv\" has been slow 3 startups in a row (last 5200ms, budget 5000ms); demoting to background "
      "startup this session");
  EXPECT_FALSE(Recommend("nobody", 5s).demote);

  // Falling order, so the right answer needs p99 to sort: rank 99 of 1 to 100 is 99.
  std::vector<int64_t> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(p99(hundred), 99ms);
  EXPECT_EQ(p99({}), 0ms);
  EXPECT_EQ(p99({3, 9, 1}), 9ms);
}

TEST_F(StartupStatsTest, OtherVersionsAndUndecodableFilesStartAfresh) {
  std::filesystem::create_directories(base_ + "/cache/mcp");
  // Four slow samples that would demote if the version were accepted.
  WriteFileOrDie(Path(), R"({"version":2,"samples_ms":[9000,9000,9000,9000]})");
  Recommendation r = Recommend("srv", 5s);
  EXPECT_FALSE(r.demote);
  EXPECT_EQ(r.p99, 0s);
  ASSERT_FALSE(RecordStartup("srv", 10ms));
  EXPECT_EQ(loadStats(Path()).samples_ms, std::vector<int64_t>{10});

  // The first fails as JSON; the second parses but holds a fraction where an integer must be.
  const std::string broken[] = {"{not json", R"({"version":1,"samples_ms":[1.5]})"};
  for (const std::string& text : broken) {
    WriteFileOrDie(Path(), text);
    log::ScopedCapture logs(log::Level::kWarn);
    EXPECT_FALSE(Recommend("srv", 5s).demote);
    // Reads the broken file a second time, then replaces it with a history of this one start.
    ASSERT_FALSE(RecordStartup("srv", 20ms));
    const std::string seen = logs.Text();
    size_t count = 0;
    for (size_t at = seen.find("plugin: parse startup stats failed"); at != std::string::npos;
         at = seen.find("plugin: parse startup stats failed", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << seen;  // once per read
    EXPECT_NE(seen.find("path=" + Path()), std::string::npos) << seen;
    EXPECT_EQ(loadStats(Path()).samples_ms, std::vector<int64_t>{20}) << text;
  }
}

TEST_F(StartupStatsTest, AFailedWriteIsLoggedAndReturned) {
  std::filesystem::create_directories(base_ + "/cache");
  // A plain file in the folder's place makes the write fail.
  WriteFileOrDie(base_ + "/cache/mcp", "a file where the folder goes");
  log::ScopedCapture logs(log::Level::kWarn);
  Error err = RecordStartup("srv", 1ms);
  EXPECT_TRUE(err);
  EXPECT_NE(logs.Text().find("msg=\"plugin: record startup stats failed\" server=srv"), std::string::npos)
      << logs.Text();
}

// Four writers replace one file while a reader loads it. The test expects whole files, not a full
// count: the writers' samples may overwrite one another.
TEST_F(StartupStatsTest, WritersRacingAReaderNeverShowATornFile) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(RecordStartup("srv", std::chrono::milliseconds(i)));
    });
  }
  std::thread reader([&] {
    log::ScopedCapture logs(log::Level::kWarn);
    while (!stop) {
      // Until the first write there is no file, and loading would give version 0, which the check
      // below refuses.
      if (!std::filesystem::exists(Path())) continue;
      StartupStats s = loadStats(Path());
      EXPECT_EQ(s.version, 1);
      EXPECT_FALSE(s.samples_ms.empty());
      EXPECT_LE(s.samples_ms.size(), kMaxStartupSamples);
    }
    // A file caught half written would fail to decode and leave a warning here.
    EXPECT_EQ(logs.Text(), "");
  });
  for (auto& t : writers) t.join();
  // Set only after the writers are done, so the reader runs alongside them to the end.
  stop = true;
  reader.join();
  // No temporary file may be left beside the real one.
  EXPECT_EQ(ListNames(base_ + "/cache/mcp"), std::vector<std::string>{"srv.stats.json"});
}

}  // namespace
}  // namespace kestrune::plugin
