// The platform's long connection: asks the open platform for a websocket address with
// the application's id and secret, dials it, answers every data frame (events and
// card callbacks, reassembled from fragments) through the event dispatcher, sends
// pings at the interval the server asks for, and reconnects by itself when the
// connection drops, as often and as far apart as the server's settings say.
//
//   LongConnClient client(options);
//   Error err = client.Start(ctx);  // returns only when it fails for good, or on Disconnect
//   ...                              // another thread: client.Disconnect();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bot/feishu/dispatcher.h"
#include "netclient/websocket.h"

namespace kestrune::bot::feishu {

// Start after Disconnect, or the end of a run that Disconnect stopped.
inline const Error kErrLongConnDisconnected = Error::New("feishu long connection: disconnected");

struct LongConnOptions {
  std::string app_id;
  std::string app_secret;
  // The open-platform base the connection address is asked of.
  std::string base_url;
  std::shared_ptr<const EventDispatcher> dispatcher;
  bool auto_reconnect = true;
  std::function<void()> on_ready;
  std::function<void()> on_reconnecting;
  std::function<void()> on_reconnected;
  std::function<void(const Error&)> on_error;
  netclient::WebSocketOptions ws;
};

// The server's client settings, from the endpoint's answer and later pongs.
struct LongConnSettings {
  int reconnect_count = 0;
  std::chrono::seconds reconnect_interval{0};
  std::chrono::seconds reconnect_nonce{0};
  std::chrono::seconds ping_interval{0};
};

class LongConnClient {
 public:
  explicit LongConnClient(LongConnOptions options);
  LongConnClient(const LongConnClient&) = delete;
  LongConnClient& operator=(const LongConnClient&) = delete;
  ~LongConnClient();

  // Connects and serves until the connection fails for good (the first connection
  // fails, or reconnecting gave up or is off), ctx ends or Disconnect is called.
  Error Start(const Context& ctx);
  void SetAutoReconnect(bool on);
  // Ends the current connection and every later attempt; safe from any thread.
  void Disconnect();

 private:
  struct Conn;
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx);
  Result<std::unique_ptr<Conn>> Reconnect(const Context& ctx);
  Error Serve(const Context& ctx, Conn& conn);
  void HandleData(const Context& ctx, Conn& conn, struct Frame frame);
  LongConnSettings Settings() const;

  LongConnOptions options_;
  mutable std::mutex mu_;
  LongConnSettings settings_;
  bool auto_reconnect_ = true;
  bool disconnected_ = false;
  CancelFunc cancel_;
  netclient::WebSocket* current_ = nullptr;
};

}  // namespace kestrune::bot::feishu
