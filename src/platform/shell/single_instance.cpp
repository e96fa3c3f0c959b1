#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/json.h"

namespace kestrune::shell {

namespace {

// A handover is a few arguments; anything larger is not one of ours.
constexpr size_t kMaxHandover = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

Error Errno(std::string_view what) {
  return Error::New(std::string(what) + ": " + std::strerror(errno));
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return Fail(Error::New("single instance: socket path too long: " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, kIoTimeoutMs)) return Error::New("single instance: write timed out");
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("single instance: write");
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::string> ReadToEnd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    if (!WaitFor(fd, POLLIN, kIoTimeoutMs)) return Fail(Error::New("single instance: read timed out"));
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("single instance: read"));
    if (n == 0) return out;
    out.append(buf, size_t(n));
    if (out.size() > kMaxHandover) return Fail(Error::New("single instance: handover too large"));
  }
}

// Sends the handover to the holder and waits for its acknowledgement. The holder may
// have taken the lock a moment before it listens, so refused connections are retried
// for a short while.
Error SendHandover(const std::string& socket_path, const Handover& handover) {
  auto addr = TRY(SocketAddress(socket_path));
  Json message{{"args", handover.args}, {"cwd", handover.working_directory}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errno("single instance: socket");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Error err = WriteAll(fd, TRY(Marshal(message)));
      if (!err) shutdown(fd, SHUT_WR);
      Result<std::string> ack = err ? Fail(err) : ReadToEnd(fd);
      close(fd);
      if (!ack) return ack.error();
      if (*ack != "ok") return Error::New("single instance: the running instance did not take the launch");
      return {};
    }
    int saved = errno;
    close(fd);
    if ((saved != ECONNREFUSED && saved != ENOENT) || std::chrono::steady_clock::now() > deadline) {
      errno = saved;
      return Errno("single instance: connect to the running instance");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<Handover> ParseHandover(std::string_view text) {
  Json message = TRY(ParseJson(text));
  if (!message.is_object()) return Fail(Error::New("single instance: handover is not an object"));
  Handover h;
  TRY(GetStrings(message, "args", &h.args));
  TRY(GetString(message, "cwd", &h.working_directory));
  return h;
}

}  // namespace

Error CheckInstanceID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.')
    return Error::New("single instance: invalid id \"" + std::string(id) + "\"");
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return Error::New("single instance: invalid id \"" + std::string(id) + "\"");
  }
  return {};
}

std::string InstanceDirectory(std::string_view fallback) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return std::string(fallback);
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::TakeOrHandOver(const std::string& directory,
                                                                   const std::string& id,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& working_directory) {
  TRY(CheckInstanceID(id));
  if (directory.empty()) return Fail(Error::New("single instance: no directory for the lock"));
  std::string base = directory + "/" + id;
  std::string socket_path = base + ".sock";
  auto addr = TRY(SocketAddress(socket_path));
  int lock_fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Fail(Errno("single instance: open lock " + base + ".lock"));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    close(lock_fd);
    if (saved != EWOULDBLOCK) {
      errno = saved;
      return Fail(Errno("single instance: lock " + base + ".lock"));
    }
    TRY(SendHandover(socket_path, Handover{args, working_directory}));
    return nullptr;
  }
  // Holding the lock, any socket left here belongs to an instance that has ended.
  unlink(socket_path.c_str());
  int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 8) != 0) {
    Error err = Errno("single instance: listen on " + socket_path);
    if (listen_fd >= 0) close(listen_fd);
    close(lock_fd);
    return Fail(err);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, listen_fd, socket_path));
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!write(stop_pipe_[1], &c, 1);
    thread_.join();
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }
  unlink(socket_path_.c_str());
  close(listen_fd_);
  close(lock_fd_);
}

void InstanceLock::Listen(std::function<void(Handover)> on_handover) {
  if (thread_.joinable() || pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  on_handover_ = std::move(on_handover);
  thread_ = std::thread([this] { Serve(); });
}

void InstanceLock::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Result<std::string> text = ReadToEnd(fd);
    Result<Handover> handover = text ? ParseHandover(*text) : Fail(text.error());
    if (handover) (void)WriteAll(fd, "ok");
    close(fd);
    if (handover && on_handover_) on_handover_(std::move(*handover));
  }
}

}  // namespace kestrune::shell
