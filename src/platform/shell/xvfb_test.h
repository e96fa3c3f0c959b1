// A private X server for the window tests: started once per test program on a free
// display, stopped when the program ends. Tests skip when none can be had.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include "base/test_wait.h"

namespace kestrune::shell::shelltest {

class Xvfb {
 public:
  // The display, or empty with why in reason().
  static Xvfb& Get() {
    static Xvfb server;
    return server;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& reason() const { return reason_; }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
      reason_ = "no pipe";
      return;
    }
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test program, even when that one crashes, and keeps
      // none of its output streams open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(fds[0]);
      // Without -noreset the server resets each time its last client goes, and a program
      // connecting during that reset is turned away ("cannot open a display"): the tests'
      // short-lived xdotool queries are often the last client while a slow program starts.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      reason_ = "cannot start Xvfb";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, kTestEventWaitMs) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      reason_ = "Xvfb did not start (scripts/install-deps.sh installs it)";
      return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus runs here; GTK would wait for one.
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string reason_;
};

}  // namespace kestrune::shell::shelltest
