// A websocket server on loopback for tests, in Beast's blocking style: each accepted
// connection runs the test's handler on a thread of its own, over TLS with a given
// certificate or in the clear. Stop (or the destructor) shuts every socket down and
// joins the threads.
//
//   testpeers::WebSocketPeer peer([](testpeers::PeerConn& c) {
//     while (auto m = c.Read()) c.Write(m->data, m->binary);  // an echo server
//   });
//   int port = peer.Start();  // ws://127.0.0.1:port/...
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrune::testpeers {

struct PeerMessage {
  bool binary = false;
  std::string data;
};

// One accepted connection as the handler sees it. In the clear, writes may come from
// any thread.
class PeerConn {
 public:
  using Plain = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  using Secure = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  explicit PeerConn(boost::asio::ip::tcp::socket socket) : plain_(std::in_place, std::move(socket)) { KeepDropHandle(); }
  PeerConn(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : secure_(std::in_place, std::move(socket), tls) {
    KeepDropHandle();
  }
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;
  ~PeerConn() {
    if (drop_fd_ >= 0) ::close(drop_fd_);
  }

  // The upgrade request the client sent.
  const boost::beast::http::request<boost::beast::http::string_body>& request() const { return request_; }

  // nullopt when the client went away or the connection was shut down.
  std::optional<PeerMessage> Read() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    bool binary = false;
    Visit([&](auto& s) {
      s.read(buf, ec);
      binary = s.got_binary();
    });
    if (ec) return std::nullopt;
    return PeerMessage{binary, boost::beast::buffers_to_string(buf.data())};
  }
  // In the clear, the frame is written straight to the socket (a server's frames are
  // not masked), so any thread may write while the handler reads: Beast's stream
  // allows no such overlap of blocking calls. Over TLS, write from the handler only.
  bool Write(const std::string& data, bool binary = false) {
    std::lock_guard lock(write_mu_);
    boost::system::error_code ec;
    if (secure_) {
      secure_->binary(binary);
      secure_->write(boost::asio::buffer(data), ec);
      return !ec;
    }
    std::string frame(1, static_cast<char>(binary ? 0x82 : 0x81));
    const uint64_t n = data.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      frame.push_back(126);
      for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    } else {
      frame.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    frame += data;
    boost::asio::write(plain_->next_layer(), boost::asio::buffer(frame), ec);
    return !ec;
  }
  // Ends the TCP connection without a closing handshake, as a crashed server would.
  // Called from other threads while the handler's own read may be closing the socket
  // (a client that went away): it shuts the socket down through a handle of its own,
  // which the socket's close neither touches nor frees for another socket to reuse.
  void Drop() {
    if (drop_fd_ >= 0) ::shutdown(drop_fd_, SHUT_RDWR);
  }
  // Writes raw bytes under the websocket layer (a cut or broken frame).
  void WriteRaw(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    boost::system::error_code ec;
    if (secure_) {
      boost::asio::write(secure_->next_layer(), boost::asio::buffer(bytes), ec);
    } else {
      boost::asio::write(plain_->next_layer(), boost::asio::buffer(bytes), ec);
    }
  }

  // Runs the TLS handshake (if any) and the upgrade; false when either failed.
  bool Accept(
      const std::function<void(boost::beast::http::response<boost::beast::http::string_body>&)>& refuse) {
    boost::beast::error_code ec;
    if (secure_) {
      secure_->next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return false;
    }
    boost::beast::flat_buffer buf;
    Visit([&](auto& s) { boost::beast::http::read(s.next_layer(), buf, request_, ec); });
    if (ec) return false;
    if (refuse) {
      boost::beast::http::response<boost::beast::http::string_body> res;
      refuse(res);
      if (res.result_int() != 0) {
        res.prepare_payload();
        Visit([&](auto& s) { boost::beast::http::write(s.next_layer(), res, ec); });
        return false;
      }
    }
    Visit([&](auto& s) {
      s.read_message_max(64 << 20);
      s.accept(request_, ec);
    });
    return !ec;
  }

  boost::asio::ip::tcp::socket& Socket() {
    return secure_ ? secure_->next_layer().next_layer() : plain_->next_layer();
  }

 private:
  template <class F>
  void Visit(F&& f) {
    if (secure_) {
      f(*secure_);
    } else {
      f(*plain_);
    }
  }

  void KeepDropHandle() { drop_fd_ = ::dup(Socket().native_handle()); }

  std::optional<Plain> plain_;
  std::optional<Secure> secure_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::mutex write_mu_;
  int drop_fd_ = -1;
};

class WebSocketPeer {
 public:
  using Handler = std::function<void(PeerConn&)>;
  // Given the upgrade request's answer to fill; a status set there refuses the upgrade.
  using Refuse = std::function<void(boost::beast::http::response<boost::beast::http::string_body>&)>;

  explicit WebSocketPeer(Handler handler) : handler_(std::move(handler)) {}
  // Over TLS with this certificate and key.
  WebSocketPeer(Handler handler, X509* cert, EVP_PKEY* key) : handler_(std::move(handler)) {
    tls_.emplace(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls_->native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_->native_handle(), key);
  }
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;
  ~WebSocketPeer() { Stop(); }

  void SetRefuse(Refuse refuse) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(refuse);
  }

  // Listens on a free loopback port and gives it.
  int Start() {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    const int port = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return port;
  }

  // Connections accepted so far (upgraded or not).
  int Accepted() const { return accepted_.load(); }

  // Shuts every connection down at once, as a restarting server would.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c.conn->Drop();
  }

  void Stop() {
    if (!accept_thread_.joinable()) return;
    stopping_.store(true);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    std::list<Running> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c.conn->Drop();
      conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
  }

 private:
  struct Running {
    std::shared_ptr<PeerConn> conn;
    std::thread thread;
  };

  void AcceptLoop() {
    while (!stopping_.load()) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_.load()) return;
      ++accepted_;
      auto conn = tls_ ? std::make_shared<PeerConn>(std::move(socket), *tls_)
                       : std::make_shared<PeerConn>(std::move(socket));
      std::lock_guard lock(mu_);
      Refuse refuse = refuse_;
      conns_.push_back({conn, std::thread([this, conn, refuse] {
                          if (conn->Accept(refuse)) handler_(*conn);
                          conn->Drop();
                        })});
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  Refuse refuse_;
  std::list<Running> conns_;
};

}  // namespace kestrune::testpeers
