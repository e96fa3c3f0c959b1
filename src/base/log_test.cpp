/*
 * Checks the text log records are rendered to, the level filter with its capture, and whole lines
 * under concurrent writers. The first test calls FormatRecord directly with a fixed time, so it
 * needs no clock or capture. The other two log through the public functions and read the result
 * back from a ScopedCapture. Clock and level are state shared by the whole process, so a test that
 * changes them must put them back before the next one runs.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/timeutil.h"

namespace kestrune::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T05:30:00.123Z
constexpr int64_t kMillis = 1797312600123;

TEST(Log, RecordTextMatchesSlog) {
  struct Case {
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  const kestrune::Error exit_err = kestrune::Error::New("exit status 1");
  const Case cases[] = {
      {"mcp server exited",
       {{"server", "foo"}, {"err", exit_err}},
       R"(msg="mcp server exited" server=foo err="exit status 1")"},
      {"ready", {}, "msg=ready"},
      {"", {{"empty", ""}}, R"(msg="" empty="")"},
      {"q",
       {{"eq", "a=b"}, {"quote", "say \"hi\""}, {"backslash", R"(C:\dir)"}},
       R"(msg=q eq="a=b" quote="say \"hi\"" backslash=C:\dir)"},
      {"q",
       {{"nl", "a\nb"}, {"tab", "a\tb"}, {"bad", "\xff"}},
       R"(msg=q nl="a\nb" tab="a\tb" bad="\xff")"},
      // JSON does not escape DEL, so slog leaves it bare unless something else quotes.
      {"del", {{"del", "a\x7f"}, {"del_sp", "a \x7f"}}, "msg=del del=a\x7f del_sp=\"a \\x7f\""},
      {"u",
       {{"word", "héllo→世界"}, {"nbsp", "a\u00a0b"}, {"ls", "a\u2028b"}, {"zwsp", "a\u200bb"}},
       R"(msg=u word=héllo→世界 nbsp="a\u00a0b" ls="a\u2028b" zwsp="a\u200bb")"},
      {"n",
       {{"int", 42},
        {"neg", -7},
        {"big", int64_t{1} << 40},
        {"f", 1.5},
        {"g", 1e21},
        {"t", true},
        {"ok", kestrune::Error()}},
       "msg=n int=42 neg=-7 big=1099511627776 f=1.5 g=1e+21 t=true ok=<nil>"},
      {"d", {{"took", 1500ms}, {"zero", 0s}, {"tiny", 150us}}, "msg=d took=1.5s zero=0s tiny=150µs"},
      {"k", {{"odd key", 1}}, R"(msg=k "odd key"=1)"},
  };
  // Time and level are the same for each case, so want holds only the part from msg= onwards.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(kMillis, Level::kInfo, c.msg, c.attrs),
              "time=2026-12-15T05:30:00.123Z level=INFO " + c.want);
  }
}

TEST(Log, LevelsClockAndCapture) {
  // The last argument puts the clock 3600 seconds east of UTC, so 05:30 here must be logged as
  // 04:30Z, and the 123456789 nanoseconds must be cut to .123.
  FakeClock clock(Time::Date(2026, 12, 15, 5, 30, 0, 123456789, 3600));
  SetClock(&clock);
  {
    ScopedCapture capture(Level::kInfo);
    Debug("hidden");
    Info("shown", {{"n", 1}});
    SetLevel(Level::kWarn);
    Info("hidden too");
    Warn("careful");
    Error("broken", {{"err", kestrune::Errorf("open %s: %w", "x", kestrune::Error::New("no such file"))}});
    EXPECT_EQ(capture.Text(),
              "time=2026-12-15T04:30:00.123Z level=INFO msg=shown n=1\n"
              "time=2026-12-15T04:30:00.123Z level=WARN msg=careful\n"
              "time=2026-12-15T04:30:00.123Z level=ERROR msg=broken err=\"open x: no such file\"\n");
  }
  EXPECT_EQ(GetLevel(), Level::kInfo) << "the capture puts the level back";
  EXPECT_FALSE(Enabled(Level::kDebug));
  // The clock is a local whose address was handed out, so it must be detached before the test
  // returns.
  SetClock(nullptr);
}

TEST(Log, ConcurrentRecordsStayWhole) {
  ScopedCapture capture;
  {
    // Leaving this block joins the four threads, so the text below is read only after the last
    // record was written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'x')}});
      });
    }
  }
  std::string text = capture.Text();
  size_t lines = 0;
  // Checking both ends of a line catches records that were mixed together; 4 threads with 200
  // records each give the 800 lines expected.
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    std::string_view line(text.data() + pos, nl - pos);
    ASSERT_TRUE(line.starts_with("time=")) << line;
    ASSERT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace kestrune::log
