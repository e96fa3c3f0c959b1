// The websocket client against a real Beast server on loopback: over TLS with a
// certificate the test makes (trusted or not), and in the clear where the test option
// allows it.
#include "netclient/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "netclient/testpeers_test.h"
#include "netclient/websocket_peer_test.h"

namespace kestrune::netclient {
namespace {

using namespace std::chrono_literals;

// Keyed by process id, so test processes running side by side do not overwrite each other's files:
// pid 4242 gives kestrune-ws-4242/trusted.pem under the temp directory. create_directories returns
// true only for the call that made the directory, so its removal is registered once, however many
// names are asked for.
std::string TempPem(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-ws-" + std::to_string(::getpid()));
  if (std::filesystem::create_directories(dir)) testpeers::RemoveWhenTheProgramEnds(dir.string());
  return (dir / name).string();
}

class WebSocketTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testpeers::MakeTestCert(TempPem("trusted.pem"), "IP:127.0.0.1,DNS:localhost");
    other_ = testpeers::MakeTestCert(TempPem("other.pem"), "IP:127.0.0.1,DNS:localhost");
  }
  std::unique_ptr<testpeers::TestCert> cert_;
  std::unique_ptr<testpeers::TestCert> other_;
};

// The peer echoes, so each message the client reads back has crossed the connection in both
// directions.
TEST_F(WebSocketTLS, HeadersOriginAndWholeMessagesBothWays) {
  // Declared before the peer, whose handler refers to it: locals are destroyed in reverse order,
  // so it outlives the peer. The get() below waits for the handler to fill it.
  std::promise<std::string> seen;
  testpeers::WebSocketPeer peer(
      [&](testpeers::PeerConn& c) {
        const auto& req = c.request();
        seen.set_value(std::string(req["Origin"]) + "|" + std::string(req["X-Test-Token"]) + "|" +
                       std::string(req.target()));
        // Echoing with the kind it came with lets the client's check of binary cover sending and
        // receiving. The loop ends when a read yields nothing or a write fails.
        while (auto m = c.Read()) {
          if (!c.Write(m->data, m->binary)) return;
        }
      },
      cert_->cert, cert_->key);
  const int port = peer.Start();
  WebSocketOptions opts;
  // The served certificate is itself the trust root here.
  opts.ca_file = cert_->pem_path;
  opts.origin = "https://origin.test";
  opts.headers.Set("X-Test-Token", "abc");
  auto ws =
      WebSocket::Dial(Context::Background(), "wss://127.0.0.1:" + std::to_string(port) + "/gw?x=1", opts);
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(seen.get_future().get(), "https://origin.test|abc|/gw?x=1");

  // Writes return an Error, which is true on failure, so ASSERT_FALSE means the write succeeded.
  // Dial and Read return results that are true on success.
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "hello"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "hello");

  // 1 << 20 is 1,048,576 bytes, and one Read has to return all of them.
  std::string big(1 << 20, '\0');
  // The cast keeps the low byte, so index 37 (259) holds 3. As 7 is odd, each run of 256 bytes
  // holds every byte value once, including zero and bytes that cannot stand in UTF-8 text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE((*ws)->WriteBinary(Context::Background(), big));
  m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, big);
}

TEST_F(WebSocketTLS, UntrustedOrMisnamedCertificateFailsTheDial) {
  testpeers::WebSocketPeer peer([](testpeers::PeerConn&) {}, other_->cert, other_->key);
  const int port = peer.Start();
  WebSocketOptions opts;
  opts.ca_file = cert_->pem_path;  // trusts a different certificate
  auto ws = WebSocket::Dial(Context::Background(), "wss://127.0.0.1:" + std::to_string(port) + "/", opts);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("tls handshake"), std::string::npos) << ws.error().Text();

  // Trusted, but the certificate does not name the address dialled.
  auto named = testpeers::MakeTestCert(TempPem("named.pem"), "DNS:elsewhere.test");
  // A second peer, because a peer gets its certificate when it is constructed.
  testpeers::WebSocketPeer peer2([](testpeers::PeerConn&) {}, named->cert, named->key);
  const int port2 = peer2.Start();
  opts.ca_file = named->pem_path;
  ws = WebSocket::Dial(Context::Background(), "wss://127.0.0.1:" + std::to_string(port2) + "/", opts);
  EXPECT_FALSE(ws);
}

TEST_F(WebSocketTLS, CloseFromAnotherThreadEndsABlockedRead) {
  testpeers::WebSocketPeer peer(
      [](testpeers::PeerConn& c) {
        // Reads and never writes, so the client's Read has nothing to return until something else
        // ends it.
        while (c.Read()) {
        }
      },
      cert_->cert, cert_->key);
  const int port = peer.Start();
  WebSocketOptions opts;
  opts.ca_file = cert_->pem_path;
  auto ws = WebSocket::Dial(Context::Background(), "wss://localhost:" + std::to_string(port) + "/", opts);
  ASSERT_TRUE(ws) << ws.error().Text();
  // Read blocks its thread, so it runs on another one and leaves this one free to call Close.
  auto reading = std::async(std::launch::async, [&] { return (*ws)->Read(Context::Background()); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);  // it does block
  (*ws)->Close();
  auto r = reading.get();  // returns once Close tore the connection down
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrWebSocketClosed)) << r.error().Text();
  // Writing after Close reports the same error as the read that Close ended.
  EXPECT_TRUE((*ws)->WriteText(Context::Background(), "late").Is(kErrWebSocketClosed));

  // An ended context ends a read just as well.
  auto again = WebSocket::Dial(Context::Background(), "wss://localhost:" + std::to_string(port) + "/", opts);
  ASSERT_TRUE(again) << again.error().Text();
  auto cc = WithCancel(Context::Background());
  // Nothing waits for this read to block first, so the cancel may come before or during it. Either
  // way the read has to end with kErrCanceled.
  auto reading2 = std::async(std::launch::async, [&] { return (*again)->Read(cc.ctx); });
  cc.cancel();
  auto r2 = reading2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(kErrCanceled)) << r2.error().Text();
}

// A text message whose bytes are not UTF-8 ends the read with its own error, which is
// no transport failure: the server was reached and broke the protocol. A binary message
// of the same bytes is read as it came.
TEST(WebSocketRead, ATextMessageThatIsNotUTF8IsTheServersFaultNotTheNetworks) {
  // The byte 0xff never occurs in valid UTF-8. The binary message goes first because the text one
  // ends the client's reading with an error.
  testpeers::WebSocketPeer peer([](testpeers::PeerConn& c) {
    c.Write("ok \xff", true);
    c.Write("ok \xff");
    // Keeps the handler from returning while the client still reads, so the error checked below
    // comes from the bytes and not from a lost connection.
    while (c.Read()) {
    }
  });
  const int port = peer.Start();
  WebSocketOptions opts;
  opts.allow_plain_loopback = true;
  auto ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", opts);
  ASSERT_TRUE(ws) << ws.error().Text();
  auto binary = (*ws)->Read(Context::Background());
  ASSERT_TRUE(binary) << binary.error().Text();
  EXPECT_EQ(binary->data, "ok \xff");
  auto text = (*ws)->Read(Context::Background());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(kErrWebSocketNotUTF8)) << text.error().Text();
  // Callers can tell the two apart by type: a transport failure carries a NetError, this one does
  // not.
  EXPECT_EQ(text.error().As<NetError>(), nullptr) << text.error().Text();
  EXPECT_EQ(text.error().Text(), "websocket read: websocket: text message is not valid UTF-8");
}

TEST(WebSocketDial, RefusedAddresses) {
  testpeers::WebSocketPeer peer([](testpeers::PeerConn&) {});
  const int port = peer.Start();
  const std::string p = std::to_string(port);
  WebSocketOptions test_opts;
  test_opts.allow_plain_loopback = true;
  WebSocketOptions plain_opts;
  // Each refusal changes one thing from a row that succeeds: the option, the host or the scheme.
  // The host 127.0.0.1.example.test is a DNS name that merely starts like a loopback address, so
  // comparing prefixes would wrongly let it through.
  struct Case {
    std::string url;
    const WebSocketOptions* opts;
    std::string want;  // "" means the dial succeeds
  } cases[] = {
      {"ws://127.0.0.1:" + p + "/", &test_opts, ""},
      {"ws://localhost:" + p + "/", &test_opts, ""},
      {"ws://127.0.0.1:" + p + "/", &plain_opts, "refusing unencrypted address"},
      {"ws://10.1.2.3:" + p + "/", &test_opts, "refusing unencrypted address"},
      {"ws://example.test:" + p + "/", &test_opts, "refusing unencrypted address"},
      {"ws://127.0.0.1.example.test:" + p + "/", &test_opts, "refusing unencrypted address"},
      {"http://127.0.0.1:" + p + "/", &test_opts, "unsupported scheme"},
      {"wss://", &test_opts, "no host"},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::Dial(Context::Background(), c.url, *c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(ws) << c.url << ": " << ws.error().Text();
    } else {
      ASSERT_FALSE(ws) << c.url;
      EXPECT_NE(ws.error().Text().find(c.want), std::string::npos) << c.url << ": " << ws.error().Text();
    }
  }
  // The two are the rows with an empty want. The row with plain_opts dials the same address as the
  // first, so connecting before refusing would make this 3.
  EXPECT_EQ(peer.Accepted(), 2);  // nothing refused reached the server

  // Messages name the address without its query or user, which may carry tickets.
  auto ws = WebSocket::Dial(Context::Background(), "ws://u:pw@10.1.2.3:9/gw?ticket=SECRET", test_opts);
  ASSERT_FALSE(ws);
  // Scheme, host, port and path stay in the message, enough to tell which address was refused.
  EXPECT_NE(ws.error().Text().find("ws://10.1.2.3:9/gw"), std::string::npos) << ws.error().Text();
  EXPECT_EQ(ws.error().Text().find("SECRET"), std::string::npos) << ws.error().Text();
  EXPECT_EQ(ws.error().Text().find("pw"), std::string::npos) << ws.error().Text();
  // This address is allowed, so the dial fails while connecting. That error is built on another
  // path than the refusal above and has to leave out the query too.
  ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:1/gw?ticket=SECRET", test_opts);  // nobody listens
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text().find("SECRET"), std::string::npos) << ws.error().Text();
}

TEST(WebSocketDial, HeaderInjectionAndRefusedUpgrade) {
  testpeers::WebSocketPeer peer([](testpeers::PeerConn&) {});
  const int port = peer.Start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  WebSocketOptions opts;
  opts.allow_plain_loopback = true;
  // The CR LF would end this header's line and make "Injected: yes" a header of its own in the
  // upgrade request.
  opts.headers.Set("X-Evil", "a\r\nInjected: yes");
  auto ws = WebSocket::Dial(Context::Background(), url, opts);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("invalid header"), std::string::npos) << ws.error().Text();
  // Zero connections shows that headers are checked before anything is dialled.
  EXPECT_EQ(peer.Accepted(), 0);

  // From here the peer answers the upgrade with an ordinary HTTP response, so the dial reaches the
  // server and is turned down there.
  peer.SetRefuse([](auto& res) {
    res.result(boost::beast::http::status::forbidden);
    res.body() = "no";
  });
  // Left in place, the bad header would stop this dial too before it reached the server.
  opts.headers = {};
  ws = WebSocket::Dial(Context::Background(), url, opts);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Text().find("upgrade refused: 403"), std::string::npos) << ws.error().Text();
}

TEST(WebSocketDial, TheDialTimeOutEndsADialThatHangs) {
  // The kernel completes the TCP handshake on a listening socket nobody accepts from.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor has to live until the dial ends: once it
  // closed, connecting would be refused at once instead of hanging.
  boost::asio::ip::tcp::acceptor hold(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = hold.local_endpoint().port();
  WebSocketOptions opts;
  opts.allow_plain_loopback = true;
  // The background context has no deadline, so this limit alone can end the dial.
  opts.dial_timeout = 200ms;
  auto ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", opts);
  ASSERT_FALSE(ws);
  // A time-out of the transport, not the end of the caller's context.
  const NetError* net = ws.error().As<NetError>();
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(net, nullptr) << ws.error().Text();
  EXPECT_EQ(net->cause, NetCause::kTimedOut);
  EXPECT_FALSE(ws.error().Is(kErrDeadlineExceeded)) << ws.error().Text();
}

}  // namespace
}  // namespace kestrune::netclient
