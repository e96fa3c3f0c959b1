// Serves a cpp-httplib server on a thread of its own for the length of a test.
//
//   httplib::Server server;
//   server.Get("/", handler);
//   testpeers::ServeThread serving(server);
//   int port = serving.Start();  // listening once this returns, -1 if it cannot listen
//   ...                          // Stop (or the destructor) joins the thread
//
// httplib's stop does nothing before the accept loop has begun, so a server stopped
// just after it was started would go on listening and its join would never return:
// Start waits until the loop runs, and Stop repeats the stop until the loop has ended.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kestrune::testpeers {

class ServeThread {
 public:
  explicit ServeThread(httplib::Server& server) : server_(server) {}
  ServeThread(const ServeThread&) = delete;
  ServeThread& operator=(const ServeThread&) = delete;
  ~ServeThread() { Stop(); }

  // Binds a free port of host and serves it. Gives the port, or -1 when the server
  // could not bind or stopped listening before it ever ran.
  int Start(const std::string& host = "127.0.0.1") {
    const int port = server_.bind_to_any_port(host);
    if (port <= 0) return -1;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      ended_.store(true);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_.is_running() && !ended_.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server_.is_running() ? port : -1;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    while (!ended_.load()) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace kestrune::testpeers
