#include "netclient/websocket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::netclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Every operation on the stream runs on one thread of the connection's own, which
// runs nothing else; callers hand their operation over and wait for its completion.
// So the stream is never touched by two threads at once, and Close or an ended
// context can always reach it by posting the teardown behind whatever is running.
struct WebSocket::Impl {
  using Completion = std::function<void(beast::error_code)>;
  using Start = std::function<void(Completion)>;

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::resolver resolver{ioc};
  std::optional<ws::stream<beast::tcp_stream>> plain;
  std::optional<ws::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer read_buf;
  std::mutex write_mu;
  std::atomic<bool> closed{false};
  std::thread io;

  Impl() : io([this] { ioc.run(); }) {}
  ~Impl() {
    Teardown();
    work.reset();
    io.join();
  }

  void Teardown() {
    closed.store(true);
    asio::post(ioc, [this] {
      beast::error_code ignored;
      resolver.cancel();
      if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
      if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
    });
  }

  template <class F>
  void Visit(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code ec;
  };

  // Runs start on the connection's thread; start calls its completion exactly once.
  // An ended ctx tears the connection down, which completes the operation at once.
  Result<beast::error_code> Run(const Context& ctx, Start start) {
    if (closed.load()) return Fail(kErrWebSocketClosed);
    auto w = std::make_shared<Waiter>();
    Completion finish = [w](beast::error_code ec) {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->ec = ec;
      w->cv.notify_all();
    };
    asio::post(ioc, [this, start = std::move(start), finish]() {
      if (closed.load()) {
        finish(asio::error::operation_aborted);
        return;
      }
      start(finish);
    });
    {
      DoneRegistration cancel = ctx.OnDone([this] { Teardown(); });
      std::unique_lock lock(w->mu);
      w->cv.wait(lock, [&] { return w->done; });
    }
    if (Error err = ctx.Err()) return Fail(err);
    if (w->ec && closed.load()) return Fail(kErrWebSocketClosed);
    return w->ec;
  }
};

namespace {

bool WsLoopbackLiteral(const std::string& host) {
  if (strings::EqualFold(host, "localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1)
    return host == "::1" || std::string_view(host) == "0:0:0:0:0:0:0:1";
  return false;
}

bool WsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool WsHeaderTextOK(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The common cause behind a code of asio's, Beast's or the TLS layer's, so a person can
// be told it in the interface's language.
NetCause WsCauseOf(const beast::error_code& ec) {
  if (ec == asio::error::connection_refused) return NetCause::kConnectionRefused;
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return NetCause::kHostNotFound;
  if (ec == asio::error::host_not_found_try_again || ec == asio::error::no_recovery)
    return NetCause::kLookupFailed;
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return NetCause::kTimedOut;
  // A TLS peer that goes away without its close_notify ends the stream this way.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated || ec == ws::error::closed)
    return NetCause::kClosedByPeer;
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
    return NetCause::kUnreachable;
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
    return NetCause::kCertificateRejected;
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category())
    return NetCause::kTLSFailure;
  return NetCause::kOther;
}

// The library's words for the code, carrying the cause (and the errno a system call
// gave) as every transport failure does.
Error WsCodeError(std::string_view what, const beast::error_code& ec) {
  NetError detail;
  if (ec.category() == boost::system::system_category()) detail.os_errno = ec.value();
  detail.timeout = ec == asio::error::timed_out || ec == beast::error::timeout;
  detail.cause = WsCauseOf(ec);
  return Error::WithDetail(Sprintf("websocket %s: %s", std::string(what), ec.message()), detail);
}

struct WsTarget {
  bool tls = false;
  std::string host;  // for the look-up, SNI and the name check
  std::string port;
  std::string host_field;  // the Host header as the address wrote it
  std::string path;        // path and query
  std::string shown;       // for messages
};

// The address for messages: without user information and without the query, which
// for the chat gateways carries one-time tickets.
std::string WsShown(const URL& u) {
  std::string rest = u.rest.substr(0, u.rest.find_first_of("?#"));
  return u.scheme + "://" + u.host + rest;
}

Result<WsTarget> WsParseTarget(std::string_view url, const WebSocketOptions& options) {
  auto u = ParseURL(url);
  if (!u) return Fail(Errorf("websocket: %w", u.error()));
  WsTarget t;
  t.host = u->Hostname();
  if (u->scheme == "wss") {
    t.tls = true;
  } else if (u->scheme == "ws") {
    if (!options.allow_plain_loopback || !WsLoopbackLiteral(t.host)) {
      return Fail(Errorf("websocket: refusing unencrypted address %s: only wss:// is allowed", WsShown(*u)));
    }
  } else {
    return Fail(Errorf("websocket: unsupported scheme %q in %s", u->scheme, WsShown(*u)));
  }
  if (t.host.empty()) return Fail(Errorf("websocket: no host in %s", WsShown(*u)));
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.host_field = u->host;
  std::string rest = u->rest.substr(0, u->rest.find('#'));
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  t.path = rest;
  t.shown = WsShown(*u);
  return t;
}

Error WsCheckHeaders(const WebSocketOptions& options) {
  for (const auto& [name, value] : options.headers.Fields()) {
    if (name.empty() || !WsHeaderTextOK(name) || name.find_first_of(" :\t") != std::string::npos ||
        !WsHeaderTextOK(value)) {
      return Errorf("websocket: invalid header %q", name);
    }
  }
  if (!WsHeaderTextOK(options.origin)) return Error::New("websocket: invalid origin");
  return {};
}

Error WsSetUpTLS(WebSocket::Impl& impl, const WsTarget& t, const WebSocketOptions& options) {
  beast::error_code ec;
  impl.tls.set_verify_mode(asio::ssl::verify_peer);
  if (!options.ca_file.empty()) {
    impl.tls.load_verify_file(options.ca_file, ec);
  } else {
    impl.tls.set_default_verify_paths(ec);
  }
  if (ec) return WsCodeError("trusted certificates", ec);
  impl.secure.emplace(impl.ioc, impl.tls);
  SSL* ssl = impl.secure->next_layer().native_handle();
  // The certificate must name the host we dialled: by address for a literal, else by
  // name (which SNI also announces).
  if (WsIPLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    SSL_set1_host(ssl, t.host.c_str());
  }
  return {};
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& options) {
  auto target = WsParseTarget(url, options);
  if (!target) return Fail(target.error());
  if (Error err = WsCheckHeaders(options)) return Fail(err);
  const WsTarget& t = *target;
  auto impl = std::make_unique<Impl>();
  if (t.tls) {
    if (Error err = WsSetUpTLS(*impl, t, options)) return Fail(err);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  auto dial = WithTimeout(ctx, options.dial_timeout);
  Impl& c = *impl;
  auto fail = [&](const Error& err) { return Fail(Errorf("websocket: dial %s: %w", t.shown, err)); };
  auto step = [&](std::string_view what, Impl::Start start) -> Error {
    auto ec = c.Run(dial.ctx, std::move(start));
    if (!ec) {
      // The dial's own bound ran out, not the caller's context: a time-out as any
      // transport's, which a person is told as such.
      if (!ctx.Done() && ec.error().Is(kErrDeadlineExceeded)) {
        return Error::WithDetail(Sprintf("websocket %s: timed out", std::string(what)),
                                 NetError{0, 0, true, 0, NetCause::kTimedOut});
      }
      return ec.error();
    }
    if (*ec) return WsCodeError(what, *ec);
    return {};
  };

  tcp::resolver::results_type endpoints;
  if (Error err = step("look-up", [&](Impl::Completion done) {
        c.resolver.async_resolve(t.host, t.port,
                                 [&, done](beast::error_code ec, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   done(ec);
                                 });
      })) {
    return fail(err);
  }
  if (!t.tls) {
    for (const auto& e : endpoints) {
      if (!e.endpoint().address().is_loopback())
        return fail(Error::New("unencrypted address resolves off this machine"));
    }
  }
  if (Error err = step("connect", [&](Impl::Completion done) {
        c.Visit([&](auto& s) {
          beast::get_lowest_layer(s).async_connect(
              endpoints, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
        });
      })) {
    return fail(err);
  }
  if (t.tls) {
    if (Error err = step("tls handshake", [&](Impl::Completion done) {
          c.secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                 [done](beast::error_code ec) { done(ec); });
        })) {
      return fail(err);
    }
  }
  ws::response_type answer;
  bool declined = false;
  if (Error err = step("upgrade", [&](Impl::Completion done) {
        c.Visit([&](auto& s) {
          // The dial's context bounds the upgrade; once open, a quiet connection is the
          // caller's business (it has its own heartbeats).
          s.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
          s.set_option(ws::stream_base::decorator([&options](ws::request_type& req) {
            req.set(beast::http::field::user_agent, "kestrune");
            if (!options.origin.empty()) req.set(beast::http::field::origin, options.origin);
            for (const auto& [name, value] : options.headers.Fields()) req.insert(name, value);
          }));
          s.read_message_max(options.max_message_bytes);
          s.async_handshake(answer, t.host_field, t.path, [done, &declined](beast::error_code ec) {
            declined = ec == ws::error::upgrade_declined;
            done(ec);
          });
        });
      })) {
    if (declined) {
      const int status = static_cast<int>(answer.result_int());
      return fail(Error::WithDetail(Sprintf("upgrade refused: %d %s", status, std::string(answer.reason())),
                                    WebSocketUpgradeRefused{status}));
    }
    return fail(err);
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Result<WebSocketMessage> WebSocket::Read(const Context& ctx) {
  WebSocketMessage msg;
  Impl& c = *impl_;
  auto ec = c.Run(ctx, [&](Impl::Completion done) {
    c.Visit([&](auto& s) {
      s.async_read(c.read_buf, [&, done](beast::error_code ec, size_t) {
        if (!ec) {
          msg.binary = s.got_binary();
          msg.data = beast::buffers_to_string(c.read_buf.data());
        }
        c.read_buf.consume(c.read_buf.size());
        done(ec);
      });
    });
  });
  if (!ec) return Fail(ec.error());
  if (*ec) {
    // The server's close frame says why; the platforms put meaning in its code.
    WebSocketClose why;
    if (*ec == ws::error::closed) {
      c.Visit([&](auto& s) {
        why.code = static_cast<int>(s.reason().code);
        why.reason = std::string(s.reason().reason.c_str());
      });
    }
    // A broken or refused message leaves the stream in no state to read on.
    c.Teardown();
    if (*ec == ws::error::closed) {
      const std::string text =
          why.code == 0 ? "websocket read: closed by the server: " + kErrWebSocketClosed.Text()
                        : Sprintf("websocket read: closed by the server with code %d: %s", why.code,
                                  kErrWebSocketClosed.Text());
      return Fail(Error::WithDetail(text, why, {kErrWebSocketClosed}));
    }
    if (*ec == ws::error::bad_frame_payload) return Fail(Errorf("websocket read: %w", kErrWebSocketNotUTF8));
    return Fail(WsCodeError("read", *ec));
  }
  return msg;
}

namespace {
Error WsWriteMessage(WebSocket::Impl& c, const Context& ctx, std::string_view data, bool binary) {
  std::lock_guard lock(c.write_mu);
  auto ec = c.Run(ctx, [&](WebSocket::Impl::Completion done) {
    c.Visit([&](auto& s) {
      s.binary(binary);
      s.async_write(asio::buffer(data.data(), data.size()),
                    [done](beast::error_code ec, size_t) { done(ec); });
    });
  });
  if (!ec) return ec.error();
  if (*ec) {
    c.Teardown();
    return WsCodeError("write", *ec);
  }
  return {};
}
}  // namespace

Error WebSocket::WriteText(const Context& ctx, std::string_view data) {
  return WsWriteMessage(*impl_, ctx, data, false);
}

Error WebSocket::WriteBinary(const Context& ctx, std::string_view data) {
  return WsWriteMessage(*impl_, ctx, data, true);
}

void WebSocket::Close() {
  impl_->Teardown();
}

}  // namespace kestrune::netclient
