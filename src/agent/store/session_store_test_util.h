// Helpers of the session store's tests: messages, a second process (the store
// helper) that holds locks or saves for real, and a lock-wait clock on which the
// wait's seconds pass at once.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/session_lock.h"
#include "base/context.h"
#include "proc/command.h"
#include "provider/message.h"

namespace kestrune::agent::testing {

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The lock wait runs on a fake clock while one of these lives: each sleep moves
// the clock on at once, so a 5 s time-out ends quickly with the real lock attempts.
class FastLockWait {
 public:
  FastLockWait() {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    detail::SetLockWaitClock({[now] { return *now; },
                              [now, sleeps = sleeps_](std::chrono::nanoseconds d) {
                                *now += d;
                                ++*sleeps;
                              }});
  }
  ~FastLockWait() { detail::SetLockWaitClock({}); }
  int sleeps() const { return *sleeps_; }

 private:
  std::shared_ptr<int> sleeps_ = std::make_shared<int>(0);
};

// The store helper running one mode; killed and reaped when destroyed.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args)
      : cmd_(std::make_shared<proc::Command>(Context::Background(), KESTRUNE_STORE_HELPER, std::move(args))) {
    cmd_->std_in = proc::Stdio::Pipe();
    cmd_->std_out = proc::Stdio::Pipe();
    cmd_->std_err = proc::Stdio::Inherit();
    start_err_ = cmd_->Start();
  }
  ~Helper() {
    if (cmd_->Started() && !cmd_->Reaped()) {
      (void)cmd_->Signal(SIGKILL);
      (void)cmd_->Wait();
    }
  }
  const Error& start_error() const { return start_err_; }

  // One line of its output, without the line feed ("" at end of output).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(cmd_->StdoutPipe(), &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Everything it prints until it exits, then its exit.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(cmd_->StdoutPipe(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Kill() {
    (void)cmd_->Signal(SIGKILL);
    (void)cmd_->Wait();
  }
  Error Finish() {
    cmd_->CloseStdinPipe();
    return cmd_->Wait();
  }
  proc::Command& command() { return *cmd_; }

 private:
  std::shared_ptr<proc::Command> cmd_;
  Error start_err_;
};

}  // namespace kestrune::agent::testing
