// Forked child processes for the tests of what must hold across processes (file
// locks, writers killed with SIGKILL). A child reports what it has done, one line per
// acknowledged step, on a pipe; the parent collects the lines. Every wait is bounded:
// a child still running at the deadline (by default kTestEventWait, far above any
// machine's slowness) is killed and reported as such.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/test_wait.h"

namespace kestrune::fileutil::testing {

// A child's body writes its report lines to out (Report) and returns its exit status.
using ChildBody = std::function<int(int index, int out)>;

// Writes line and a line feed to out in one write.
void Report(int out, const std::string& line);

struct ChildOutcome {
  int status = 0;                  // as waitpid gives it
  std::vector<std::string> lines;  // reported lines, in order
  bool exited_zero() const;
  bool killed() const;  // ended by SIGKILL
};

// Forks children processes running body at once and waits for all of them.
std::vector<ChildOutcome> RunChildren(int children, const ChildBody& body,
                                      std::chrono::seconds deadline = kTestEventWait);

// Forks one child running body, waits for its first report line, lets it run on for
// a random 0..max_delay_us and kills it with SIGKILL.
ChildOutcome RunAndKillChild(const ChildBody& body, int max_delay_us, std::mt19937& rng,
                             std::chrono::seconds deadline = kTestEventWait);

// A process forked once, before a kill loop, that forks the loop's children: a fork
// copies the page tables of the process it is made from, and a test process under the
// address sanitizer grows by hundreds of megabytes as a loop goes on (the sanitizer
// keeps freed memory aside), so that forks from it and the copies on write after
// them took a third of such a loop's CPU. A child runs body as the test process was
// when the server was made: make the server once the state the children start from is
// set up in memory (what they find on disk is current either way), and while the test
// holds no file lock: the server keeps the files the test had open then, as the
// children need the ones their objects hold.
class ForkServer {
 public:
  // body(arg, out) runs in each child with the arg of Start; it writes its reports to
  // out, and what it returns is its exit status.
  using Body = std::function<int(long arg, int out)>;
  explicit ForkServer(Body body);
  // Kills a child still running and ends the server.
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  struct Started {
    pid_t pid = -1;  // the child's, -1 when it could not be started
    int out = -1;    // the read end of its report pipe, the caller's to close
  };
  // Starts a child; one at a time.
  Started Start(long arg);
  // Waits for the started child to end (kill it first to end it) and returns its
  // status as waitpid gives it, or -1 when the server is gone. Until then the child's
  // pid stays its own, so that a kill of it never reaches another process.
  int Wait();

 private:
  pid_t server_ = -1;
  int sock_ = -1;     // the control socket
  pid_t child_ = -1;  // the started child not yet waited for
};

// RunAndKillChild with the child started from server with arg.
ChildOutcome RunAndKillChild(ForkServer& server, long arg, int max_delay_us, std::mt19937& rng,
                             std::chrono::seconds deadline = kTestEventWait);

// Starts one child from server with arg and waits for it to end, collecting its
// lines; a child still running at the deadline is killed. RunChildren for one child,
// without a fork of the test process.
ChildOutcome RunChild(ForkServer& server, long arg, std::chrono::seconds deadline = kTestEventWait);

}  // namespace kestrune::fileutil::testing
