/*
 * Runs ProbeShellPATH against a scripted shell in a temporary directory, and LoginPathCache
 * against a callback that counts its calls. The script logs the arguments of each attempt, so the
 * order of the attempts and the point where the probe stops are read from that log afterwards. The
 * cache test first gets empty answers one after another, then lets four threads meet in one
 * lookup.
 */
#include "loginpath/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "loginpath/cache.h"

namespace kestrune::loginpath {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

Result<std::vector<std::string>> plainEnv() {
  return std::vector<std::string>{"PATH=/usr/bin:/bin"};
}

TEST(ProbeShellPATH, TheMarkerIsTheCallersAndTheFirstAnsweringAttemptWins) {
  fileutil::testing::TempDir tmp;
  // The loop leaves the last argument, the probe script, in "last"; running it with
  // PATH=/login/bin makes that the value behind the marker. Under "-l -i" the script exits before
  // this without output, which sends the probe on to "-l -c".
  const std::string shell = tmp.path() + "/sh";
  // Answers only to "-l -c", with a decoy of the other marker and noise around.
  WriteFileOrDie(shell,
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$*\" >> " +
                     tmp.path() +
                     "/calls\n"
                     "[ \"$1 $2\" = '-l -c' ] || exit 0\n"
                     "echo '__OTHER__=/decoy'\n"
                     "for last; do :; done\n"
                     "PATH=/login/bin /bin/sh -c \"$last\"\n"
                     "echo bye\n",
                 0755);
  ProbeRequest request{.marker = "__MINE__=", .env = plainEnv, .attempt_timeout = 60s};  // every attempt answers
  auto path = ProbeShellPATH(Context::Background(), shell, request);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, "/login/bin");
  const std::string calls = ReadFileOrDie(tmp.path() + "/calls");
  EXPECT_TRUE(calls.starts_with("-l -i -c printf")) << calls;
  EXPECT_NE(calls.find("\n-l -c printf '\\n__MINE__=%s\\n' \"$PATH\"\n"), std::string::npos) << calls;
  // The newline in front keeps this from matching the tail of a "-l -c" line.
  EXPECT_EQ(calls.find("\n-c "), std::string::npos) << calls;  // stopped at the answer

  // The shell is the one that has just answered, so the failure can only come from env.
  ProbeRequest broken{.marker = "__MINE__=", .env = []() -> Result<std::vector<std::string>> {
                     return Fail(Error::New("inventory unreadable"));
                   }};
  auto failed = ProbeShellPATH(Context::Background(), shell, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "inventory unreadable");
}

TEST(LoginPathCache, WithoutEmptyAnswersConcurrentFirstLookupsShareOneProbe) {
  std::atomic<int> probes = 0;
  std::atomic<bool> answer = false;
  LoginPathCache cache(
      [&](const Context&, const std::string&, std::string_view) -> Result<std::string> {
        ++probes;
        // Keeps a probe running long enough for the other threads to arrive while it is under way.
        std::this_thread::sleep_for(20ms);
        return answer ? std::string("/found") : std::string();
      },
      {.keep_empty = false, .probe_under_lock = true});
  EXPECT_EQ(*cache.Lookup(Context::Background(), "/w"), "");
  EXPECT_EQ(*cache.Lookup(Context::Background(), "/w"), "");  // an empty answer asks again
  EXPECT_EQ(probes, 2);
  answer = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_EQ(*cache.Lookup(Context::Background(), "/w"), "/found"); });
  for (auto& t : threads) t.join();
  // Two empty probes and one shared by the four threads: 2 + 1 = 3.
  EXPECT_EQ(probes, 3);
}

}  // namespace
}  // namespace kestrune::loginpath
