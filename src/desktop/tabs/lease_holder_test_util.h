// A session lease held by another process, as a second program on the same session
// would hold it: a child that takes the lock and keeps it until it is killed.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "proc/command.h"

namespace kestrune::desktop::testing {

class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& session)
      : cmd_(Context::Background(), "bash",
             {"-c", "exec 9>\"$0.lease.lock\" && flock 9 && echo held && exec sleep 60", session}) {
    cmd_.std_out = proc::Stdio::Pipe();
    EXPECT_FALSE(cmd_.Start());
    char c = 0;
    std::string line;
    while (line != "held" && ::read(cmd_.StdoutPipe(), &c, 1) == 1)
      if (c != '\n') line += c;
  }
  ~LeaseHolder() {
    (void)cmd_.Signal(SIGKILL);
    (void)cmd_.Wait();
  }

 private:
  proc::Command cmd_;
};

}  // namespace kestrune::desktop::testing
