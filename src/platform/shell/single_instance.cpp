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

// How long a launch keeps trying while the lock's holder is neither answering nor
// gone: a holder starting up listens a moment after it takes the lock, and one that
// was killed releases the lock a moment after its socket stops answering.
constexpr auto kLaunchWindow = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(5);

// What one handover attempt came to.
enum class Sent { kTaken, kNoHolder, kFailed };

// Sends the handover to the holder and waits for its acknowledgement. kNoHolder when
// nobody listens at the socket, or the listener went away before it acknowledged:
// the holder is starting up or has died, and the lock says which.
Sent SendHandover(const sockaddr_un& addr, const Handover& handover, Error* err) {
  Json message{{"args", handover.args}, {"cwd", handover.working_directory}};
  auto text = Marshal(message);
  if (!text) {
    *err = text.error();
    return Sent::kFailed;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Errno("single instance: socket");
    return Sent::kFailed;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    *err = Errno("single instance: connect to the running instance");
    return saved == ECONNREFUSED || saved == ENOENT ? Sent::kNoHolder : Sent::kFailed;
  }
  Error sent = WriteAll(fd, *text);
  if (!sent) shutdown(fd, SHUT_WR);
  Result<std::string> ack = sent ? Fail(sent) : ReadToEnd(fd);
  const int saved = errno;
  close(fd);
  if (ack && *ack == "ok") return Sent::kTaken;
  // A listener that closed (or was torn down) without a word is gone; one that
  // answered something else, or timed out, is alive and refused.
  const bool gone = (ack && ack->empty()) || (!ack && (saved == ECONNRESET || saved == EPIPE));
  *err = ack ? Error::New("single instance: the running instance did not take the launch") : ack.error();
  return gone ? Sent::kNoHolder : Sent::kFailed;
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

namespace {

// Takes the lock without waiting: the open descriptor holding it, -1 when another
// process holds it.
Result<int> TryLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errno("single instance: open lock " + path));
  int rc;
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  const int saved = errno;
  close(fd);
  if (saved != EWOULDBLOCK) {
    errno = saved;
    return Fail(Errno("single instance: lock " + path));
  }
  return -1;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::TakeOrHandOver(const std::string& directory,
                                                                   const std::string& id,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& working_directory) {
  TRY(CheckInstanceID(id));
  if (directory.empty()) return Fail(Error::New("single instance: no directory for the lock"));
  std::string base = directory + "/" + id;
  std::string socket_path = base + ".sock";
  auto addr = TRY(SocketAddress(socket_path));
  // The lock alone says whether an instance lives: a socket or lock file left by one
  // that was killed proves nothing. While the lock is held but nobody answers, the
  // holder is starting or dying; the lock is tried again until one of them is so.
  const auto deadline = std::chrono::steady_clock::now() + kLaunchWindow;
  int lock_fd = -1;
  for (;;) {
    lock_fd = TRY(TryLock(base + ".lock"));
    if (lock_fd >= 0) break;
    Error err;
    switch (SendHandover(addr, Handover{args, working_directory}, &err)) {
      case Sent::kTaken:
        return nullptr;
      case Sent::kFailed:
        return Fail(err);
      case Sent::kNoHolder:
        if (std::chrono::steady_clock::now() > deadline) return Fail(err);
        std::this_thread::sleep_for(kRetryPause);
    }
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
