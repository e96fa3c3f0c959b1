#include "fileutil/test_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::fileutil::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its report pipe; -1 once it reached its end
  std::string buffered;
  ChildOutcome outcome;
};

Child Start(const ChildBody& body, int index) {
  Child c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(fds[0]);
    ::_exit(body(index, fds[1]));
  }
  ::close(fds[1]);
  if (c.pid < 0) {
    ::close(fds[0]);
    return c;
  }
  c.out = fds[0];
  return c;
}

// Reads what is there; closes the pipe at its end.
void Drain(Child& c) {
  char buf[4096];
  ssize_t n = ::read(c.out, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    ::close(c.out);
    c.out = -1;
    return;
  }
  c.buffered.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = c.buffered.find('\n')) != std::string::npos;) {
    c.outcome.lines.push_back(c.buffered.substr(0, nl));
    c.buffered.erase(0, nl + 1);
  }
}

// Reads the children's pipes until each has ended or the deadline (or, with
// until_first_line, until every child has reported once).
void Pump(std::vector<Child>& children, Clock::time_point deadline, bool until_first_line) {
  for (;;) {
    std::vector<struct pollfd> fds;
    std::vector<Child*> owners;
    for (Child& c : children) {
      if (c.out < 0 || (until_first_line && !c.outcome.lines.empty())) continue;
      fds.push_back({c.out, POLLIN, 0});
      owners.push_back(&c);
    }
    if (fds.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Drain(*owners[i]);
    }
  }
}

// Waits until the child has ended (it stays unreaped) or until the time given; true
// when it ended. The end is an event of its process descriptor; a kernel without
// them is asked every millisecond.
bool AwaitEnd(pid_t pid, Clock::time_point until) {
  // Called through syscall: the C library's header of this release declares it without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // not our child (any more): nothing to wait for
    }
    if (info.si_pid == pid) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    struct timespec ts = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    if (fd >= 0) {
      struct pollfd p = {fd, POLLIN, 0};
      (void)::ppoll(&p, 1, &ts, nullptr);
    } else {
      struct timespec ms = {0, 1'000'000};
      ::nanosleep(ts.tv_sec == 0 && ts.tv_nsec < ms.tv_nsec ? &ts : &ms, nullptr);
    }
  }
  if (fd >= 0) ::close(fd);
  return true;
}

// Waits for the child to end until the deadline, then kills it.
void Reap(Child& c, Clock::time_point deadline) {
  if (c.pid > 0) {
    if (!AwaitEnd(c.pid, deadline)) ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, &c.outcome.status, 0) < 0 && errno == EINTR) {
    }
  }
  while (c.out >= 0) Drain(c);  // the child is gone: its pipe ends
}

}  // namespace

void Report(int out, const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(out, text.data(), text.size());
}

bool ChildOutcome::exited_zero() const {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ChildOutcome::killed() const {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<ChildOutcome> RunChildren(int children, const ChildBody& body, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<Child> started;
  for (int i = 0; i < children; ++i) started.push_back(Start(body, i));
  Pump(started, until, false);
  std::vector<ChildOutcome> out;
  for (Child& c : started) {
    Reap(c, until);
    out.push_back(std::move(c.outcome));
  }
  return out;
}

ChildOutcome RunAndKillChild(const ChildBody& body, int max_delay_us, std::mt19937& rng,
                             std::chrono::seconds deadline) {
  std::vector<Child> one;
  one.push_back(Start(body, 0));
  Pump(one, Clock::now() + deadline, true);
  std::uniform_int_distribution<int> delay_us(0, std::max(0, max_delay_us));
  // A child that ends before its moment has nothing left to kill: the wait ends with it.
  const auto moment = Clock::now() + std::chrono::microseconds(delay_us(rng));
  if (one[0].pid > 0 && !AwaitEnd(one[0].pid, moment)) ::kill(one[0].pid, SIGKILL);
  Reap(one[0], Clock::now());
  return std::move(one[0].outcome);
}

}  // namespace kestrune::fileutil::testing

namespace kestrune::fileutil::testing {
namespace {

// The server's side of the control socket: each request is a long, the arg of a child
// to start, answered with the child's pid and its report pipe; the next request (or
// the end of the socket) reaps the child, answered with its status.
bool SendPidAndPipe(int sock, pid_t pid, int fd) {
  struct iovec iov = {&pid, sizeof pid};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof pid);
}

[[noreturn]] void Serve(int sock, const ForkServer::Body& body) {
  for (;;) {
    long arg = 0;
    ssize_t n;
    while ((n = ::recv(sock, &arg, sizeof arg, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof arg)) ::_exit(0);
    int fds[2];
    pid_t pid = -1;
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      pid = ::fork();
      if (pid == 0) {
        ::close(sock);
        ::close(fds[0]);
        ::_exit(body(arg, fds[1]));
      }
      ::close(fds[1]);
      if (pid < 0) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    } else {
      fds[0] = -1;
    }
    const bool sent = SendPidAndPipe(sock, pid, fds[0]);
    if (fds[0] >= 0) ::close(fds[0]);
    if (pid < 0) continue;
    // The reap waits for the test's word, or for its end: until then the pid is the
    // child's (a zombie at worst), whatever the test sends it.
    char reap = 0;
    if (sent) {
      while ((n = ::recv(sock, &reap, 1, 0)) < 0 && errno == EINTR) {
      }
      if (n != 1) ::kill(pid, SIGKILL);
    } else {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!sent || n != 1) ::_exit(0);
    (void)::send(sock, &status, sizeof status, MSG_NOSIGNAL);
  }
}

}  // namespace

ForkServer::ForkServer(Body body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    Serve(pair[1], body);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return;
  }
  server_ = pid;
  sock_ = pair[0];
}

ForkServer::~ForkServer() {
  if (child_ > 0) ::kill(child_, SIGKILL);
  if (sock_ >= 0) ::close(sock_);  // the server reaps what it started and ends
  if (server_ > 0) {
    while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

ForkServer::Started ForkServer::Start(long arg) {
  Started out;
  if (sock_ < 0 || child_ > 0) return out;
  if (::send(sock_, &arg, sizeof arg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof arg)) return out;
  pid_t pid = -1;
  struct iovec iov = {&pid, sizeof pid};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock_, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof pid)) return out;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&out.out, CMSG_DATA(c), sizeof(int));
    }
  }
  if (pid <= 0) {
    if (out.out >= 0) ::close(out.out);
    out.out = -1;
    return out;
  }
  child_ = out.pid = pid;
  return out;
}

namespace {

// Waits until pid, a process the caller did not fork, has ended or until the time
// given; true when it ended. Its process descriptor tells; a kernel without them
// gets the whole wait.
bool AwaitExit(pid_t pid, Clock::time_point until) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    std::this_thread::sleep_until(until);
    return false;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    struct timespec ts = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready > 0) {
      ::close(fd);
      return true;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return false;
}

// One child of server started with arg, or, when it could not be started, none (its
// outcome's status -1 and no pipe).
std::vector<Child> StartOne(ForkServer& server, long arg) {
  const ForkServer::Started started = server.Start(arg);
  std::vector<Child> one(1);
  one[0].pid = started.pid;
  one[0].out = started.out;
  if (started.pid <= 0) {
    if (started.out >= 0) ::close(started.out);
    one[0].out = -1;
    one[0].outcome.status = -1;
  }
  return one;
}

}  // namespace

ChildOutcome RunAndKillChild(ForkServer& server, long arg, int max_delay_us, std::mt19937& rng,
                             std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<Child> one = StartOne(server, arg);
  if (one[0].pid <= 0) return std::move(one[0].outcome);
  const pid_t pid = one[0].pid;
  Pump(one, until, true);
  std::uniform_int_distribution<int> delay_us(0, std::max(0, max_delay_us));
  // A child that ends before its moment has nothing left to kill: the wait ends with it.
  const auto moment = Clock::now() + std::chrono::microseconds(delay_us(rng));
  if (!AwaitExit(pid, moment)) ::kill(pid, SIGKILL);
  one[0].outcome.status = server.Wait();
  while (one[0].out >= 0) Drain(one[0]);  // the child is gone: its pipe ends
  return std::move(one[0].outcome);
}

ChildOutcome RunChild(ForkServer& server, long arg, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<Child> one = StartOne(server, arg);
  if (one[0].pid <= 0) return std::move(one[0].outcome);
  // The pipe ends when the child does (only the child holds its write end); one still
  // open at the deadline is a child still running.
  Pump(one, until, false);
  if (one[0].out >= 0) ::kill(one[0].pid, SIGKILL);
  one[0].outcome.status = server.Wait();
  while (one[0].out >= 0) Drain(one[0]);
  return std::move(one[0].outcome);
}

int ForkServer::Wait() {
  if (child_ <= 0) return -1;
  child_ = -1;
  const char reap = 1;
  if (::send(sock_, &reap, 1, MSG_NOSIGNAL) != 1) return -1;
  int status = -1;
  ssize_t n;
  while ((n = ::recv(sock_, &status, sizeof status, 0)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof status) ? status : -1;
}

}  // namespace kestrune::fileutil::testing
