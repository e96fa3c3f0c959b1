// The real window driven from outside through WebKitWebDriver, as the browser tests
// of the front end drive it: the automation switch lets a session in, and scripts in
// the page use the bound methods and events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/xvfb_test.h"

namespace kestrune::shell {
namespace {

using shelltest::Driver;

TEST(ShellDriver, SessionDrivesMethodsAndEvents) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  Driver d;
  if (!d.started()) GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(d.Ready());
  std::string why;
  std::string id = d.StartSession(KESTRUNE_DRIVER_FIXTURE, &why);
  ASSERT_FALSE(id.empty()) << why;
  EXPECT_EQ(d.Send("GET", "/session/" + id + "/url"), Json("kestrune://app/"));

  const std::string echo =
      "const done = arguments[arguments.length - 1];"
      "kestrune.call('Echo', arguments[0]).then((v) => done({v}), (e) => done({rejected: e.message}));";
  Json payloads[] = {"héllo ✓ 😀", "a\u2028b\u2029c</script>", std::string(4 << 20, 'x'),
                     Json::parse(R"({"a":[1,{"b":null,"c":[true,1.5]}],"k":""})")};
  for (const Json& p : payloads) {
    auto got = d.RunAsync(id, echo, Json::array({p}));
    ASSERT_TRUE(got);
    // The driver's own JSON writer may reorder keys; the values must be the same.
    EXPECT_EQ(nlohmann::json::parse((*got)["v"].dump()), nlohmann::json::parse(p.dump()))
        << p.dump().substr(0, 60);
  }
  auto failed = d.RunAsync(id,
                           "const done = arguments[arguments.length - 1];"
                           "kestrune.call('Fail').then(() => done('resolved'), (e) => done(e.message));",
                           Json::array());
  EXPECT_EQ(failed, Json("it broke"));
  auto events = d.RunAsync(id,
                           "const done = arguments[arguments.length - 1]; const got = [];"
                           "kestrune.on('tick', (p) => { got.push(p); if (got.length === 1000)"
                           "  done(got.every((q, i) => q.n === i && q.text === '<&>\\u2028' + i)); });"
                           "kestrune.call('EmitTicks', 1000);",
                           Json::array());
  EXPECT_EQ(events, Json(true));
  // Answers to the page's calls become script values of the web engine; made in an
  // engine of their own, they corrupted its heap after some thousands and the window
  // program aborted in the engine's allocator. Many answers in a row, large and small,
  // leave the window answering.
  const std::string many =
      "const done = arguments[arguments.length - 1]; const [rounds, width] = arguments;"
      "(async () => { let n = 0;"
      "  for (let r = 0; r < rounds; r++) {"
      "    const got = await Promise.all(Array.from({length: width}, (_, i) =>"
      "        kestrune.call('Echo', (r * width + i).toString(36).repeat(1 + (i % 4) * 500))));"
      "    n += got.filter((v, i) => v === (r * width + i).toString(36).repeat(1 + (i % 4) * 500)).length;"
      "  }"
      "  done(n); })().catch((e) => done(String(e)));";
  constexpr int kRounds = 1500, kWidth = 16;
  auto got = d.RunAsync(id, many, Json::array({kRounds, kWidth}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json(kRounds * kWidth));
  EXPECT_EQ(d.Send("GET", "/session/" + id + "/url"), Json("kestrune://app/"));
  d.Send("DELETE", "/session/" + id);
}

// A window program that could not listen on the port the driver gave it leaves the
// driver waiting for it; the session is asked again of a new driver. The first start
// here says what WebKit says then and waits, the second is the real window.
TEST(ShellDriver, ASessionWhoseProgramLostItsPortIsAskedOfANewDriver) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  Driver d;
  if (!d.started()) GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(d.Ready());
  char dir_template[] = "/tmp/kestrune-driver-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path program = dir / "window";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\n"
        << "if [ ! -e '" << (dir / "first").string() << "' ]; then\n"
        << "  : > '" << (dir / "first").string() << "'\n"
        << "  echo 'Failed to start remote inspector server on 127.0.0.1:1: Address already in use' >&2\n"
        << "  exec sleep 600\n"
        << "fi\n"
        << "exec '" << KESTRUNE_DRIVER_FIXTURE << "' \"$@\"\n";
  }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::string why;
  std::string id = d.StartSession(program.string(), &why);
  EXPECT_FALSE(id.empty()) << why;
  EXPECT_TRUE(std::filesystem::exists(dir / "first")) << "the first start did not run";
  if (!id.empty()) {
    EXPECT_EQ(d.Send("GET", "/session/" + id + "/url"), Json("kestrune://app/"));
    d.Send("DELETE", "/session/" + id);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::shell
