// What a transport failure carries, apart from the client that makes it: a type of
// plain values, so that what only reads a failure (the words a person is shown) needs
// neither the client nor the transport library beneath it.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::netclient {

// The body ended before its announced length or its last chunk.
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
// The server closed the connection without answering.
inline const Error kErrEOF = Error::New("EOF");

// The common causes of a network failure a person meets; kOther for the rest, which
// a person is told as a network failure with the library's words kept for the log.
enum class NetCause {
  kOther,
  kHostNotFound,
  kConnectionRefused,
  kTimedOut,
  kTLSFailure,    // the secure connection could not be set up (handshake, cipher)
  kLookupFailed,  // the resolver itself failed (no name server answered), not the name
  kClosedByPeer,  // the other end closed or reset the connection
  kCertificateRejected,  // the server's certificate is not trusted or names another host
  kUnreachable,          // no route to the host or its network
  kProxyNotFound,        // the proxy's own name does not resolve
  kProxyRefused,         // the proxy refused the tunnel or the connection through it
  kProxyAuthRefused,     // the proxy refused the credentials
};

// The detail of every transport failure (connect, TLS, proxy, reset, time-out), found
// with err.As<NetError>(). Cancellation is not one: those errors wrap ctx.Err().
struct NetError {
  int curl_code = 0;
  int os_errno = 0;  // e.g. ECONNREFUSED, ECONNRESET; 0 when unknown
  bool timeout = false;
  // The proxy's answer to CONNECT when it was not 2xx (curl tells no reason phrase).
  int proxy_connect_code = 0;
  // CauseOf the above, set by the client that made the failure.
  NetCause cause = NetCause::kOther;
};

// The detail of a failure that sending again would meet again (a refused proxy
// password, a proxy setting that cannot work, a header that cannot be sent), found
// with err.As<PermanentFailure>(). Such errors carry no NetError; the cause, where
// there is a common one, is a person's reading of it.
struct PermanentFailure {
  NetCause cause = NetCause::kOther;
};

// The detail of an address that does not parse as a URL, found with
// err.Own<URLParseFailure>(): the address as the error shows it (its password hidden).
// The parser's reason stays in the error's text, in Go's words, for the log.
struct URLParseFailure {
  std::string address;
};

// The detail of a name look-up the system's resolver (getaddrinfo) refused, found with
// err.As<LookupError>(). It is no NetError: what retries a transport failure does not
// take a look-up's refusal for one.
struct LookupError {
  int eai_code = 0;  // getaddrinfo's answer; 0 when the resolver gave no address at all
  NetCause cause = NetCause::kOther;
};

// Carried by a websocket dial the server answered with an HTTP status in place of the
// upgrade (err.As<WebSocketUpgradeRefused>()): it was reached, and said no.
struct WebSocketUpgradeRefused {
  int status = 0;
};

// Carried by a websocket read that failed on the server's close frame
// (err.As<WebSocketClose>()): the frame's status code (0 when it had none) and reason
// text. The connection was closed by the other end.
struct WebSocketClose {
  int code = 0;
  std::string reason;
};

}  // namespace kestrune::netclient
