// Forked child processes for the tests of what must hold across processes (file
// locks, writers killed with SIGKILL). A child reports what it has done, one line per
// acknowledged step, on a pipe; the parent collects the lines. Every wait is bounded:
// a child still running at the deadline is killed and reported as such.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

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
                                      std::chrono::seconds deadline = std::chrono::seconds(60));

// Forks one child running body, waits for its first report line, lets it run on for
// a random 0..max_delay_us and kills it with SIGKILL.
ChildOutcome RunAndKillChild(const ChildBody& body, int max_delay_us, std::mt19937& rng,
                             std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace kestrune::fileutil::testing
