// One JSON-RPC 2.0 connection to a language server over its standard streams: a
// reader task that dispatches every incoming message (responses to their waiting
// callers, server requests and notifications to the handlers, in arrival order)
// and writers that send whole frames. The first read failure closes it for good:
// every pending and later call then fails with that terminal error.
//
//   Conn conn(stdin_fd, stdout_fd, on_notify, on_request);
//   Json result = TRY(conn.Call(ctx, "textDocument/hover", params));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::lsp {

class Conn {
 public:
  using NotifyHandler = std::function<void(const std::string& method, const Json& params)>;
  // Given the connection itself to answer on, so that it can run before the
  // connection's owner has stored it.
  using RequestHandler =
      std::function<void(Conn& conn, int64_t id, const std::string& method, const Json& params)>;

  // Takes ownership of both descriptors and starts the reader at once. The
  // handlers run on the reader task, one message at a time.
  Conn(int write_fd, int read_fd, NotifyHandler on_notify, RequestHandler on_request);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection (if still open), stops the reader and closes the
  // descriptors.
  ~Conn();

  // Sends a request and waits for its answer, the end of the connection or the
  // end of ctx, whichever comes first. An error object comes back as an RPCError;
  // an absent "result" as null. No cancellation is sent when ctx ends: a late
  // answer is dropped by the reader.
  Result<Json> Call(const Context& ctx, std::string_view method, std::optional<Json> params);
  // A notification; only the write can fail. A write that ctx cuts off half-way
  // closes the connection, since the stream can no longer be framed.
  Error Notify(const Context& ctx, std::string_view method, std::optional<Json> params);
  // The answer to a server's request.
  Error Reply(int64_t id, const Json& result);

  // Records err as the terminal error (only the first call counts) and wakes every
  // waiter.
  void Fail(const Error& err);
  // The terminal error; success while the connection is open.
  Error Terminal() const;

 private:
  struct Response {
    Json result;
    std::optional<Error> error;
  };
  void ReadLoop();
  void Dispatch(std::string_view body);
  Error WriteMsg(const Context& ctx, const Json& msg);
  Error WriteFrame(const Context& ctx, std::string_view frame);
  Result<size_t> ReadSome(char* buf, size_t n);

  int write_fd_;
  int read_fd_;
  int closed_fd_;  // an eventfd made readable once the connection has failed
  NotifyHandler on_notify_;
  RequestHandler on_request_;

  std::mutex write_mu_;
  mutable std::mutex mu_;  // next_id_, pending_, terminal_
  std::condition_variable cv_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::optional<Response>> pending_;
  Error terminal_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace kestrune::lsp
