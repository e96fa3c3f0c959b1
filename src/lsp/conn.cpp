#include "lsp/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "fileutil/os_error.h"
#include "lsp/frame.h"
#include "lsp/rpc_error.h"
#include "proc/command.h"

namespace kestrune::lsp {
namespace {

// How often a writer that waits on a full pipe looks at its context.
constexpr int kWritePollMillis = 50;

const Error kErrConnClosed = Error::New("lsp connection closed");

// The incoming message, when body is one: a JSON object whose "id" (if any) is an
// integer, "method" a text and "error" an error object.
struct InMsg {
  std::optional<int64_t> id;
  std::string method;
  Json result;  // null when absent
  std::optional<RPCError> error;
  Json params;
};

std::optional<InMsg> decodeInMsg(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  InMsg msg;
  if (const Json* id = FindKeyFold(*parsed, "id"); id && !id->is_null()) {
    int64_t value = 0;
    if (GetInt(*parsed, "id", &value)) return std::nullopt;
    msg.id = value;
  }
  if (GetString(*parsed, "method", &msg.method)) return std::nullopt;
  if (GetValue(*parsed, "result", &msg.result)) return std::nullopt;
  if (GetValue(*parsed, "params", &msg.params)) return std::nullopt;
  if (const Json* e = FindKeyFold(*parsed, "error"); e && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    RPCError rpc;
    if (GetInt(*e, "code", &rpc.code) || GetString(*e, "message", &rpc.message)) return std::nullopt;
    msg.error = std::move(rpc);
  }
  return msg;
}

}  // namespace

Conn::Conn(int write_fd, int read_fd, NotifyHandler on_notify, RequestHandler on_request)
    : write_fd_(write_fd),
      read_fd_(read_fd),
      closed_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      on_notify_(std::move(on_notify)),
      on_request_(std::move(on_request)) {
  // Writes must never block past a closed connection or a caller's deadline.
  if (int flags = ::fcntl(write_fd_, F_GETFL); flags >= 0) ::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
  if (closed_fd_ < 0) {
    Fail(Errorf("lsp connection: eventfd: %w", fileutil::ErrnoError(errno)));
    return;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

Conn::~Conn() {
  Fail(kErrConnClosed);
  if (reader_.joinable()) reader_.join();
  for (int fd : {write_fd_, read_fd_, closed_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Conn::Fail(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    terminal_ = err;
  }
  if (closed_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(closed_fd_, &one, sizeof(one));
  }
  cv_.notify_all();
}

Error Conn::Terminal() const {
  std::lock_guard lock(mu_);
  return terminal_;
}

Result<size_t> Conn::ReadSome(char* buf, size_t n) {
  for (;;) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {closed_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kestrune::Fail(Errorf("lsp read: %w", fileutil::ErrnoError(errno)));
    }
    if (fds[1].revents != 0) return kestrune::Fail(kErrConnClosed);
    ssize_t got = ::read(read_fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return kestrune::Fail(Errorf("lsp read: %w", fileutil::ErrnoError(errno)));
  }
}

void Conn::ReadLoop() {
  FrameReader in([this](char* buf, size_t n) { return ReadSome(buf, n); });
  for (;;) {
    auto body = ReadFrame(in);
    if (!body) {
      Fail(body.error());
      return;
    }
    Dispatch(*body);
  }
}

void Conn::Dispatch(std::string_view body) {
  std::optional<InMsg> msg = decodeInMsg(body);
  if (!msg) return;  // not a message: skipped, the stream goes on
  if (!msg->method.empty()) {
    // A handler that throws must not end the reader, which would leave every
    // caller without answers.
    try {
      if (msg->id && on_request_) on_request_(*this, *msg->id, msg->method, msg->params);
      if (!msg->id && on_notify_) on_notify_(msg->method, msg->params);
    } catch (...) {
      log::Warn("lsp: message handler failed",
                {{"method", msg->method}, {"err", ErrorFromCurrentException()}});
    }
    return;
  }
  if (!msg->id) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*msg->id);
  // An answer nobody waits for any more (or a second one) is dropped.
  if (it == pending_.end() || it->second) return;
  Response response{std::move(msg->result), std::nullopt};
  if (msg->error) response.error = NewRPCError(std::move(*msg->error));
  it->second = std::move(response);
  cv_.notify_all();
}

Error Conn::WriteFrame(const Context& ctx, std::string_view frame) {
  size_t written = 0;
  while (written < frame.size()) {
    ssize_t n = proc::WriteNoSigpipe(write_fd_, frame.data() + written, frame.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Errorf("lsp write: %w", fileutil::ErrnoError(errno));
    pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {closed_fd_, POLLIN, 0}};
    if (::poll(fds, 2, kWritePollMillis) < 0 && errno != EINTR) {
      return Errorf("lsp write: %w", fileutil::ErrnoError(errno));
    }
    if (fds[1].revents != 0) return Terminal() ? Terminal() : kErrConnClosed;
    if (Error err = ctx.Err()) {
      if (written > 0) Fail(Errorf("lsp write cut off mid-message: %w", err));
      return err;
    }
  }
  return {};
}

Error Conn::WriteMsg(const Context& ctx, const Json& msg) {
  auto body = Marshal(msg);
  if (!body) return body.error();
  const std::string frame = EncodeFrame(*body);
  std::lock_guard lock(write_mu_);
  return WriteFrame(ctx, frame);
}

Result<Json> Conn::Call(const Context& ctx, std::string_view method, std::optional<Json> params) {
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    pending_.emplace(id, std::nullopt);
  }
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) msg["params"] = std::move(*params);
  if (Error err = WriteMsg(ctx, msg)) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return kestrune::Fail(err);
  }
  // Registered before the lock is taken, and destroyed after it is released: the
  // callback takes the lock itself.
  DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  cv_.wait(lock, [&] { return it->second.has_value() || closed_ || ctx.Done(); });
  std::optional<Response> response = std::move(it->second);
  pending_.erase(it);
  if (response) {
    if (response->error) return kestrune::Fail(*response->error);
    return std::move(response->result);
  }
  if (closed_) return kestrune::Fail(terminal_);
  return kestrune::Fail(ctx.Err());
}

Error Conn::Notify(const Context& ctx, std::string_view method, std::optional<Json> params) {
  Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (params) msg["params"] = std::move(*params);
  return WriteMsg(ctx, msg);
}

Error Conn::Reply(int64_t id, const Json& result) {
  return WriteMsg(Context::Background(), Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

}  // namespace kestrune::lsp
