// The real window driven from outside through WebKitWebDriver, as the browser tests
// of the front end drive it: the automation switch lets a session in, and scripts in
// the page use the bound methods and events.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "platform/shell/xvfb_test.h"

extern char** environ;

namespace kestrune::shell {
namespace {

// A port that was free a moment ago: bound to port 0, read, and released.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

class Driver {
 public:
  Driver() {
    port_ = FreePort();
    std::string port_arg = "--port=" + std::to_string(port_);
    const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), nullptr};
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The driver's answer's "value", or nullopt when it did not answer.
  std::optional<Json> Send(const std::string& method, const std::string& path,
                           const Json& body = Json::object(),
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(timeout);
    auto res = method == "GET"      ? c.Get(path)
               : method == "DELETE" ? c.Delete(path)
                                    : c.Post(path, body.dump(), "application/json");
    if (!res) return std::nullopt;
    auto parsed = ParseJson(res->body);
    if (!parsed || !parsed->contains("value")) return std::nullopt;
    return (*parsed)["value"];
  }

  // Waits, for a bounded time, until the driver answers.
  bool Ready() {
    for (int i = 0; i < 200; ++i) {
      if (Send("GET", "/status", Json::object(), std::chrono::seconds(2))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs script in the page as an asynchronous WebDriver script: its last argument is
// the callback that ends it.
std::optional<Json> RunAsync(Driver& d, const std::string& session, const std::string& script, Json args) {
  return d.Send("POST", "/session/" + session + "/execute/async", Json{{"script", script}, {"args", args}});
}

TEST(ShellDriver, SessionDrivesMethodsAndEvents) {
  if (!shelltest::Xvfb::Get().ok()) GTEST_SKIP() << shelltest::Xvfb::Get().reason();
  Driver d;
  if (!d.started()) GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/install-deps.sh installs it)";
  ASSERT_TRUE(d.Ready());
  Json caps{{"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions",
                 {{"binary", KESTRUNE_DRIVER_FIXTURE}, {"args", {"--automation"}}}}}}}}};
  auto session = d.Send("POST", "/session", caps);
  ASSERT_TRUE(session && session->contains("sessionId")) << (session ? session->dump() : "no answer");
  std::string id = (*session)["sessionId"];
  EXPECT_EQ(d.Send("GET", "/session/" + id + "/url"), Json("kestrune://app/"));

  const std::string echo =
      "const done = arguments[arguments.length - 1];"
      "kestrune.call('Echo', arguments[0]).then((v) => done({v}), (e) => done({rejected: e.message}));";
  Json payloads[] = {"héllo ✓ 😀", "a\u2028b\u2029c</script>", std::string(4 << 20, 'x'),
                     Json::parse(R"({"a":[1,{"b":null,"c":[true,1.5]}],"k":""})")};
  for (const Json& p : payloads) {
    auto got = RunAsync(d, id, echo, Json::array({p}));
    ASSERT_TRUE(got);
    // The driver's own JSON writer may reorder keys; the values must be the same.
    EXPECT_EQ(nlohmann::json::parse((*got)["v"].dump()), nlohmann::json::parse(p.dump()))
        << p.dump().substr(0, 60);
  }
  auto failed = RunAsync(d, id,
                         "const done = arguments[arguments.length - 1];"
                         "kestrune.call('Fail').then(() => done('resolved'), (e) => done(e.message));",
                         Json::array());
  EXPECT_EQ(failed, Json("it broke"));
  auto events = RunAsync(d, id,
                         "const done = arguments[arguments.length - 1]; const got = [];"
                         "kestrune.on('tick', (p) => { got.push(p); if (got.length === 1000)"
                         "  done(got.every((q, i) => q.n === i && q.text === '<&>\\u2028' + i)); });"
                         "kestrune.call('EmitTicks', 1000);",
                         Json::array());
  EXPECT_EQ(events, Json(true));
  d.Send("DELETE", "/session/" + id);
}

}  // namespace
}  // namespace kestrune::shell
