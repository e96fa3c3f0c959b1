// A WebKitWebDriver process and a small client of its HTTP protocol, for the tests
// that drive a real window from outside as the front end's browser tests do.
#pragma once

#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "base/test_wait.h"
#include "netclient/reserved_port_test.h"

extern char** environ;

namespace kestrune::shell::shelltest {

class Driver {
 public:
  Driver() { Spawn(); }
  ~Driver() { Stop(); }
  bool started() const { return pid_ > 0; }

  // The driver's answer's "value", or nullopt when it did not answer.
  std::optional<Json> Send(const std::string& method, const std::string& path,
                           const Json& body = Json::object(),
                           std::chrono::seconds timeout = kTestEventWait) {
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

  // Waits, up to kTestEventWait (a loaded machine starts the driver slowly), until it
  // answers.
  bool Ready() {
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
         std::chrono::steady_clock::now() < until;) {
      if (Send("GET", "/status", Json::object(), std::chrono::seconds(2))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // How long a new session may take: the driver answers once the window program it
  // starts has come up and connected, which under the sanitizers on a machine running
  // a full build beside the suite took minutes.
  static constexpr std::chrono::seconds kSessionStart = kTestEventWait;
  // How long a page script may run (the driver's script time limit), in milliseconds:
  // longer than any one wait of a script (kPageStepWait), so that the wait that did
  // not end says what it waited for, and below the driver's answer.
  static constexpr int64_t kScriptLimitMs = 420000;
  // How long one wait inside a page script may take, in milliseconds.
  static constexpr int64_t kPageStepWaitMs = 360000;
  // How long an asynchronous script may take to answer: longer than the script time
  // limit, so that the page's own limit speaks.
  static constexpr std::chrono::seconds kScriptAnswer{450};

  // A session of the window program at binary, started with the automation switch;
  // the session id, or empty with the driver's answer in why.
  std::string StartSession(const std::string& binary, std::string* why = nullptr) {
    // A script may wait up to kPageStepWaitMs for each of its steps on a loaded
    // machine: the driver lets it run longer, so that the script's own time-out, which
    // says what it waited for, ends it first; each request above waits longer still.
    return StartSessionWith({{"capabilities",
                              {{"alwaysMatch",
                                {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}},
                                 {"timeouts", {{"script", kScriptLimitMs}}}}}}}},
                            why);
  }

  // A session of the capabilities caps, as above. The driver hands the window program
  // a port for the connection back to it that was free when the driver looked; with
  // many tests at once another socket can take it first, and then the driver waits
  // for a connection that never comes. The program says so on its error output, and
  // the session is asked again of a new driver (with new ports), up to three times.
  std::string StartSessionWith(const Json& caps, std::string* why = nullptr) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        Stop();
        Spawn();
        if (!started() || !Ready()) break;
      }
      auto answer = std::async(std::launch::async, [&] { return Send("POST", "/session", caps, kSessionStart); });
      while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !errors_->inspector_lost) {
      }
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        Stop();  // ends the request too
        (void)answer.get();
        if (why) *why = "the window program could not open its port for the driver";
        continue;
      }
      auto session = answer.get();
      if (session && session->contains("sessionId")) return (*session)["sessionId"];
      if (why) *why = session ? session->dump() : "no answer";
      return {};
    }
    if (why && why->empty()) *why = "WebKitWebDriver did not answer";
    return {};
  }

  // What the window shows, as PNG bytes, or nullopt when the driver gave none. Without
  // GPU compositing the engine answers a screenshot only after the next frame it
  // presents, and a page with nothing to change presents none: the page keeps changing
  // an outline no one sees until the answer is in.
  std::optional<std::string> Screenshot(const std::string& session) {
    Send("POST", "/session/" + session + "/execute/sync",
         Json{{"script",
               "const b = document.body, was = b.style.outline;"
               "window.__kestruneShot = { was, timer: setInterval(() => {"
               "  b.style.outline = b.style.outline === was ? '1px solid transparent' : was; }, 30) };"
               "return true;"},
              {"args", Json::array()}});
    auto shot = Send("GET", "/session/" + session + "/screenshot");
    Send("POST", "/session/" + session + "/execute/sync",
         Json{{"script",
               "const s = window.__kestruneShot; if (s) { clearInterval(s.timer);"
               "  document.body.style.outline = s.was; delete window.__kestruneShot; }"
               "return true;"},
              {"args", Json::array()}});
    if (!shot || !shot->is_string()) return std::nullopt;
    auto png = Base64StdDecode(shot->get<std::string>());
    if (!png) return std::nullopt;
    return *png;
  }

  // Runs script in the page as an asynchronous WebDriver script: its last argument is
  // the callback that ends it.
  std::optional<Json> RunAsync(const std::string& session, const std::string& script, Json args) {
    return Send("POST", "/session/" + session + "/execute/async", Json{{"script", script}, {"args", args}},
                kScriptAnswer);
  }

 private:
  // What the driver and the programs it starts write to their error output, passed on
  // to the test's, and whether a window program said it could not listen where the
  // driver wanted it.
  struct Errors {
    std::atomic<bool> stop{false};
    std::atomic<bool> inspector_lost{false};
  };

  void Spawn() {
    // Held for the driver's life: it binds the number it is given, which another test's
    // server could take were the port let go before.
    port_held_ = std::make_unique<testpeers::ReservedPort>();
    port_ = port_held_->port();
    errors_ = std::make_shared<Errors>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      pid_ = -1;
      return;
    }
    std::string port_arg = "--port=" + std::to_string(port_);
    const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // A group of its own, so that the window programs it started end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "WebKitWebDriver", &actions, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([fd = fds[0], errors = errors_] {
      static constexpr std::string_view kLost = "Failed to start remote inspector server";
      std::string tail;
      char buf[4096];
      while (!errors->stop) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        (void)!write(2, buf, size_t(n));
        tail.append(buf, size_t(n));
        if (tail.find(kLost) != std::string::npos) errors->inspector_lost = true;
        if (tail.size() > 4 * kLost.size()) tail.erase(0, tail.size() - kLost.size());
      }
      close(fd);
    });
  }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (errors_) errors_->stop = true;
    if (reader_.joinable()) reader_.join();
  }

  std::unique_ptr<testpeers::ReservedPort> port_held_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<Errors> errors_;
  std::thread reader_;
};

}  // namespace kestrune::shell::shelltest
