// The HTTP client through which the system reaches model providers and other web
// services: libcurl underneath, the proxy picked per request (and per redirect) by a
// ProxyChooser, every transfer bound to a Context. A Response's body can be read in
// pieces, whole, or line by line from the task that sent the request, while any
// other task may Close it to make the reader fail at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/net_error.h"
#include "netclient/proxy.h"

namespace kestrune::netclient {

using Duration = std::chrono::nanoseconds;

// Reading a body after Close.
inline const Error kErrBodyClosed = Error::New("http: read on closed response body");
// A line longer than the reader's limit.
inline const Error kErrLineTooLong = Error::New("line too long");

// A proxy refused the credentials: it answered CONNECT with 407 or 401, or a SOCKS5
// proxy refused the user and password.
inline const Error kErrProxyAuth = Error::New("proxy authentication failed");

// The common cause of a transport failure a person meets, found from curl's code, the
// system's errno for a failed connect and the proxy's answer to CONNECT, where the
// failure is made.
NetCause CauseOf(const NetError& e);

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Go's canonical form of a header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Whether a header's name says it carries a credential: Authorization,
// Proxy-Authorization, Www-Authenticate, Cookie, Cookie2, and every name holding
// "auth", "key", "token", "secret", "password", "passwd", "credential", "session" or
// "cookie" in any case (X-Api-Key, Api-Key, X-Auth-Token, ...).
bool IsCredentialHeader(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  // Names must be tokens and values free of control characters (tab aside): a CR or
  // LF would end the field and start another, so such a request is refused before
  // anything is sent.
  Headers headers;
  std::string body;
  // Further headers that carry a credential whatever their name. With those that
  // IsCredentialHeader names, they are dropped when a redirect leads to another
  // scheme, host or port.
  std::vector<std::string> credential_headers;
  // False hands a 3xx answer back as it came, for callers that must talk to the
  // address they were given and no other.
  bool follow_redirects = true;
  // Asked before a redirect is followed, with the address it leads to and every
  // address asked so far (the first request's first). An error ends the exchange with
  // it before anything is sent to the new address; so does an exception.
  std::function<Error(const URL& next, std::span<const URL> via)> check_redirect;
};

namespace detail {
class Transfer;
class HandlePool;
std::shared_ptr<HandlePool> NewHandlePool();
}  // namespace detail

class Response {
 public:
  Response() = default;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();

  int status() const;
  const Headers& headers() const;
  // The URL that answered, after redirects, without user information.
  std::string url() const;

  // Up to n bytes; 0 at the end of the body. Fails with ctx.Err() (wrapped) once the
  // request's context ends, kErrBodyClosed after Close, or the transport's error.
  Result<size_t> Read(char* buf, size_t n);
  // At most limit bytes of the rest of the body (fewer at its end).
  Result<std::string> ReadAll(size_t limit = static_cast<size_t>(-1));
  // Reads and drops the rest of the body.
  Error Discard();
  // The next line without its LF (and a CR before it); false at the end of the body.
  // A last line without LF is returned too. A line longer than max_line bytes fails
  // with kErrLineTooLong.
  Result<bool> ReadLine(std::string* line, size_t max_line = kMaxLine);

  // Ends the transfer; safe from any task, any number of times, also while another
  // task is reading. The reader then fails with kErrBodyClosed.
  void Close();
  // Close as a function that stays valid after the Response is gone.
  std::function<void()> Closer() const;

  static constexpr size_t kMaxLine = 1 << 20;

 private:
  std::shared_ptr<detail::Transfer> t_;
};

// How requests are sent: proxy choice and time-outs, and the connections kept open
// for the next request to the same place (through the same proxy). Immutable once
// built; shared by every request of the clients over it, from any task.
struct Transport {
  ProxyChooser proxy;  // empty: direct
  Duration dial_timeout{};
  Duration keep_alive{};
  Duration tls_handshake_timeout{};
  Duration response_header_timeout{};  // 0: wait as long as the context allows
  bool ipv4_only = false;
  // Trusted certificates in place of the system's (SSL_CERT_FILE, SSL_CERT_DIR).
  std::string ca_file;
  std::string ca_dir;
  // Every request on a connection of its own, closed after it.
  bool disable_keep_alives = false;
  // Credential values this transport can send (proxy passwords), for callers that
  // must keep them out of texts they show.
  std::vector<std::string> secrets;
  // Where requests may connect; empty functions guard nothing. Before each hop,
  // pin(target, proxy) gives the address to dial for the target's host in place of
  // curl's own resolution ("" leaves it to curl or to the proxy), or an error that
  // fails the hop. Then every address a socket is opened for, the target's or the
  // proxy's, goes to dial(target, proxy, ip); an error refuses the connection and is
  // the hop's error. Handles that carried a pinned address are never pooled.
  struct DialGuard {
    std::function<Result<std::string>(const URL& target, const std::optional<URL>& proxy)> pin;
    std::function<Error(const URL& target, const std::optional<URL>& proxy, const std::string& ip)> dial;
  };
  DialGuard guard;
  // Plain http targets are tunnelled with CONNECT through an http(s) proxy as well.
  bool tunnel_http = false;
  // The open connections, kept with the transfer handles that own them.
  std::shared_ptr<detail::HandlePool> handles = detail::NewHandlePool();
};

class Client {
 public:
  // Over the default transport: the environment's proxies, default time-outs.
  Client();
  // timeout > 0 bounds the whole exchange, body included.
  explicit Client(std::shared_ptr<const Transport> transport, Duration timeout = {});

  // Sends req and returns once the response headers are in; the body is read from
  // the Response. Redirects (at most 10) are followed unless req says not, each hop with its own proxy
  // choice; the body is sent again for 307 and 308, dropped for the others, and no
  // credential header is sent on to another scheme, host or port. Connections are
  // reused. Errors name the method and the URL without user information; those that
  // a retry would meet again carry PermanentFailure.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  const Transport& transport() const { return *transport_; }
  Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<const Transport> transport_;
  Duration timeout_{};
};

// A transport for proxy_spec: proxies as ProxyFunc gives them (none in "off" mode); a zero
// duration keeps the default (30 s dial, 30 s keep-alive, 10 s TLS handshake, no
// response-header limit). ipv4_only dials IPv4 only, with 30 s dial and keep-alive
// when those are 0. SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system's
// trusted certificates, as they do for Go programs.
Result<std::shared_ptr<const Transport>> NewTransport(Duration dial_timeout, Duration keep_alive,
                                                      Duration tls_handshake_timeout,
                                                      Duration response_header_timeout, bool ipv4_only,
                                                      const ProxySettings& proxy_spec);

// A client over NewTransport's transport, without an overall time-out.
Result<Client> NewHTTPClient(Duration dial_timeout, Duration keep_alive, Duration tls_handshake_timeout,
                             Duration response_header_timeout, bool ipv4_only, const ProxySettings& proxy_spec);

}  // namespace kestrune::netclient
