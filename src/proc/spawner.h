// One long-lived thread that starts children. A child started with a parent-death
// signal receives it when the thread that started it ends, not the process; starting
// such children here ties their lives to the spawner's instead of to whichever
// short-lived task happened to start them.
//
//   proc::Spawner spawner;
//   Error err = spawner.Run([&] { return cmd.Start(); });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace kestrune::proc {

class Spawner {
 public:
  Spawner();
  ~Spawner();  // Stop
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Runs job on the spawner's thread and waits for its outcome; once stopped, fails
  // with "spawner stopped" without running it.
  Error Run(std::function<Error()> job);
  // Ends the thread after the jobs already queued; later Runs fail.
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

}  // namespace kestrune::proc
