// One long-lived thread that starts the manager's servers. A server started with a
// parent-death signal receives it when the thread that started it ends, not the
// process; starting every server here ties their lives to the manager's instead of
// to whichever tool call happened to start them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace kestrune::lsp {

class Spawner {
 public:
  Spawner();
  ~Spawner();  // Stop
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs job on the spawner's thread and waits for its outcome; once stopped,
  // fails without running it.
  Error Run(std::function<Error()> job);
  // Ends the thread after the job in hand; later Runs fail.
  void Stop();

 private:
  struct Job;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kestrune::lsp
