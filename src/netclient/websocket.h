// A websocket client for the chat platforms' gateways: dials a wss:// address (the
// server's certificate checked against the system's trusted certificates, with SNI and
// a host name check), sends extra request headers and an origin, and then reads and
// writes whole text or binary messages. Pings are answered while a read waits. Every
// operation is bound to a Context; Close from any thread makes a waiting read or write
// fail at once.
//
//   auto ws = netclient::WebSocket::Dial(ctx, "wss://gateway.example/ws", opts);
//   if (!ws) return ws.error();
//   TRY((*ws)->WriteText(ctx, R"({"op":2})"));
//   auto msg = (*ws)->Read(ctx);  // a whole message, or the reason there is none
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestrune::netclient {

// Reading or writing after Close (or once the connection has been torn down).
inline const Error kErrWebSocketClosed = Error::New("websocket: connection closed");

// A read of a text message whose bytes are not UTF-8: the server was reached and broke
// the protocol, so this is no transport failure (no NetError).
inline const Error kErrWebSocketNotUTF8 = Error::New("websocket: text message is not valid UTF-8");

// A read that failed on the server's close frame carries WebSocketClose (net_error.h).

struct WebSocketOptions {
  // Sent with the upgrade request; names and values must be free of CR and LF.
  Headers headers;
  // The Origin header; none when empty.
  std::string origin;
  // PEM certificates trusted in place of the system's; for tests and private roots.
  std::string ca_file;
  // Lets a ws:// address reach this machine's loopback addresses without TLS. Only
  // tests set it: a plain address anywhere else is refused whatever this says.
  bool allow_plain_loopback = false;
  // Bounds the whole dial: the name look-up, TCP, TLS and the upgrade.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  // A longer incoming message fails the read and ends the connection.
  size_t max_message_bytes = 16 << 20;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Connects and upgrades; fails for a scheme other than wss (ws only as the options
  // allow), a certificate that is not trusted or does not name the host, an upgrade
  // the server refuses, or when ctx or the dial time-out ends first (the time-out
  // carries a NetError of cause kTimedOut, ctx's end its own error).
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 const WebSocketOptions& options = {});

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // The next whole message. An ended ctx, Close, the peer's close or a broken frame
  // fail it, and the connection is gone afterwards. One reader at a time.
  Result<WebSocketMessage> Read(const Context& ctx);
  // One message; writers from several threads take turns. An ended ctx tears the
  // connection down, since a half-written frame cannot be taken back.
  Error WriteText(const Context& ctx, std::string_view data);
  Error WriteBinary(const Context& ctx, std::string_view data);

  // Tears the connection down; safe from any thread, any number of times.
  void Close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::netclient
