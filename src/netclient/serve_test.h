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
// Both wait for the event, not for a time: the loop makes its task queue once it
// counts as running, so the queue's making tells Start that it runs, and the thread's
// end tells Stop.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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
    // The test's own queue (a pool of one thread, say) is kept, only announced.
    std::function<httplib::TaskQueue*()> make_queue = server_.new_task_queue;
    server_.new_task_queue = [this, make_queue] {
      Mark(looping_);
      return make_queue();
    };
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      Mark(ended_);
    });
    std::unique_lock lock(mu_);
    // Far above any loaded start; a loop that never began fails the test that asked.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return looping_ || ended_; });
    lock.unlock();
    return server_.is_running() ? port : -1;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mu_);
    while (!ended_) {
      lock.unlock();
      server_.stop();
      lock.lock();
      // A stop that came before the loop counted as running is lost: the retry after a
      // millisecond repeats it; a stop that took ends the wait at once.
      changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return ended_; });
    }
    lock.unlock();
    thread_.join();
  }

 private:
  void Mark(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    changed_.notify_all();
  }

  httplib::Server& server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool looping_ = false;
  bool ended_ = false;
};

}  // namespace kestrune::testpeers
