// A WebKitWebDriver process and a small client of its HTTP protocol, for the tests
// that drive a real window from outside as the front end's browser tests do.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"

extern char** environ;

namespace kestrune::shell::shelltest {

// A port that was free a moment ago: bound to port 0, read, and released.
inline int FreePort() {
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
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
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

  // Waits, up to a minute (a loaded machine starts the driver slowly), until it answers.
  bool Ready() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      if (Send("GET", "/status", Json::object(), std::chrono::seconds(2))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // How long a new session may take: the driver answers once the window program it
  // starts has come up and connected, which under the sanitizers on a machine running
  // a full build beside the suite took more than the two minutes of other requests.
  static constexpr std::chrono::seconds kSessionStart{300};

  // A session of the window program at binary, started with the automation switch;
  // the session id, or empty with the driver's answer in why.
  std::string StartSession(const std::string& binary, std::string* why = nullptr) {
    // A script may wait a minute for the page on a loaded machine: the driver lets
    // it run longer than that, and each request above waits longer still.
    Json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}},
                  {"timeouts", {{"script", 90000}}}}}}}};
    auto session = Send("POST", "/session", caps, kSessionStart);
    if (session && session->contains("sessionId")) return (*session)["sessionId"];
    if (why) *why = session ? session->dump() : "no answer";
    return {};
  }

  // Runs script in the page as an asynchronous WebDriver script: its last argument is
  // the callback that ends it.
  std::optional<Json> RunAsync(const std::string& session, const std::string& script, Json args) {
    return Send("POST", "/session/" + session + "/execute/async", Json{{"script", script}, {"args", args}});
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrune::shell::shelltest
