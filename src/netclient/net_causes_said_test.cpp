// Network failures as a person reads them: a name the resolver refuses, a refused
// port, a TLS server with the wrong name and websocket servers that close, made
// against real loopback peers and the system's resolver, each said by its code in the
// interface's language with the library's own words kept, and in English byte for
// byte as the library gave them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/fetch_guard.h"
#include "netclient/testpeers_test.h"
#include "netclient/websocket.h"
#include "netclient/websocket_peer_test.h"

namespace kestrune::netclient {
namespace {

// A name the C library refuses before it asks any name server: a label longer than
// DNS allows (63 bytes), under .invalid, which resolves nowhere anyway. So the
// look-up fails at once, the same on a machine without a network.
const std::string kUnresolvable = "x." + std::string(70, 'a') + ".invalid";

// A loopback port nothing listens on: bound, then closed again.
int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The error's words in each language: the frame as it is, then the cause's entry with
// the failure's own words (the library's, after what failed) in brackets.
struct Said {
  std::string frame, words, zh, tw;
};

void ExpectSaid(const Error& err, const Said& want) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), want.frame + want.words);
  {
    i18n::testing::ScopedInterface english(i18n::English());
    EXPECT_EQ(i18n::SaidCause(err), want.frame + want.words);
  }
  {
    i18n::testing::ScopedInterface zh(i18n::SimplifiedChinese());
    EXPECT_EQ(i18n::SaidCause(err), want.frame + want.zh + "（" + want.words + "）");
  }
  {
    i18n::testing::ScopedInterface tw(i18n::TraditionalChinese());
    EXPECT_EQ(i18n::SaidCause(err), want.frame + want.tw + "（" + want.words + "）");
  }
}

TEST(NetCausesSaid, ANameTheResolverRefusesIsSaidAsHostNotFoundAndStaysNoTransportFailure) {
  auto ips = SystemResolve(kUnresolvable);
  ASSERT_FALSE(ips);
  const auto* lookup = ips.error().As<LookupError>();
  ASSERT_NE(lookup, nullptr) << ips.error().Text();
  EXPECT_EQ(lookup->eai_code, EAI_NONAME);
  ExpectSaid(ips.error(),
             {"", "lookup " + kUnresolvable + ": " + gai_strerror(EAI_NONAME), "找不到主机", "找不到主機"});

  // A resolver that answers with no address at all: the guard's own words.
  auto guard = GuardedDial([](const std::string&) { return Result<std::vector<std::string>>{}; }, nullptr);
  auto none = guard.pin(*ParseURL("http://nowhere.invalid/"), std::nullopt);
  ASSERT_FALSE(none);
  ExpectSaid(none.error(), {"", "lookup nowhere.invalid: no such host", "找不到主机", "找不到主機"});

  // Through a guarded client the look-up's refusal ends the request before any
  // connection, and what retries a transport failure does not take it for one.
  Client client = GuardedClient(Client(), SystemResolve);
  Request req;
  req.url = "http://" + kUnresolvable + "/";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().As<LookupError>(), nullptr) << resp.error().Text();
  EXPECT_EQ(resp.error().As<NetError>(), nullptr) << resp.error().Text();
  i18n::testing::ScopedInterface zh(i18n::SimplifiedChinese());
  EXPECT_NE(i18n::SaidCause(resp.error()).find("找不到主机（lookup " + kUnresolvable + ": "),
            std::string::npos)
      << i18n::SaidCause(resp.error());
}

class WebSocketCausesSaid : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrune-ws-said-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    plain_.allow_plain_loopback = true;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Pem(const std::string& name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  WebSocketOptions plain_;
};

TEST_F(WebSocketCausesSaid, ADialThatFailsIsSaidByTheLibrarysCode) {
  const std::string refused = "ws://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
  auto dial = WebSocket::Dial(Context::Background(), refused, plain_);
  ASSERT_FALSE(dial);
  ExpectSaid(dial.error(), {"websocket: dial " + refused + ": ", "websocket connect: Connection refused",
                            "连接被拒绝", "連線遭到拒絕"});

  const std::string nowhere = "wss://" + kUnresolvable + "/gateway";
  dial = WebSocket::Dial(Context::Background(), nowhere + "?ticket=1");
  ASSERT_FALSE(dial);
  ExpectSaid(dial.error(), {"websocket: dial " + nowhere + ": ",
                            "websocket look-up: Host not found (authoritative)", "找不到主机", "找不到主機"});

  // A trusted certificate that names another host.
  auto named = testpeers::MakeTestCert(Pem("named.pem"), "DNS:elsewhere.test");
  testpeers::WebSocketPeer peer([](testpeers::PeerConn&) {}, named->cert, named->key);
  const std::string misnamed = "wss://127.0.0.1:" + std::to_string(peer.Start()) + "/";
  WebSocketOptions tls;
  tls.ca_file = named->pem_path;
  dial = WebSocket::Dial(Context::Background(), misnamed, tls);
  ASSERT_FALSE(dial);
  ExpectSaid(dial.error(),
             {"websocket: dial " + misnamed + ": ", "websocket tls handshake: certificate verify failed",
              "TLS 安全连接失败", "TLS 安全連線失敗"});
}

// The dial's own time-out is said as a time-out of the step it ran out in; the
// caller's context ending (cancelled, or its own deadline) stays the caller's error.
TEST_F(WebSocketCausesSaid, ADialThatTimesOutIsSaidAsTimedOut) {
  // A port that takes the connection into its backlog and never answers the upgrade.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string silent = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  WebSocketOptions quick = plain_;
  quick.dial_timeout = std::chrono::milliseconds(200);
  auto dial = WebSocket::Dial(Context::Background(), silent, quick);
  ASSERT_FALSE(dial);
  const NetError* net = dial.error().As<NetError>();
  ASSERT_NE(net, nullptr) << dial.error().Text();
  EXPECT_TRUE(net->timeout);
  EXPECT_EQ(net->cause, NetCause::kTimedOut);
  EXPECT_FALSE(dial.error().Is(kErrDeadlineExceeded));
  ExpectSaid(dial.error(),
             {"websocket: dial " + silent + ": ", "websocket upgrade: timed out", "连接超时", "連線逾時"});

  WebSocketOptions patient = plain_;
  patient.dial_timeout = std::chrono::hours(1);
  CancelableContext cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  dial = WebSocket::Dial(cancelled.ctx, silent, patient);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(kErrCanceled)) << dial.error().Text();
  EXPECT_EQ(dial.error().As<NetError>(), nullptr);

  auto bounded = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  dial = WebSocket::Dial(bounded.ctx, silent, patient);
  bounded.cancel();
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(kErrDeadlineExceeded)) << dial.error().Text();
  EXPECT_EQ(dial.error().As<NetError>(), nullptr);
  ::close(fd);
}

TEST_F(WebSocketCausesSaid, AServerThatClosesIsSaidAsClosedByTheOtherEnd) {
  struct Case {
    const char* name;
    std::function<void(testpeers::PeerConn&)> close;
    std::string words;
  } cases[] = {
      // A close frame with code 4009 and a reason.
      {"close frame", [](testpeers::PeerConn& c) { c.WriteRaw(std::string("\x88\x06\x0f\xa9", 4) + "bye!"); },
       "websocket read: closed by the server with code 4009: websocket: connection closed"},
      {"connection dropped", [](testpeers::PeerConn& c) { c.Drop(); }, "websocket read: End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::WebSocketPeer peer([&](testpeers::PeerConn& conn) {
      c.close(conn);
      while (conn.Read()) {
      }
    });
    auto ws = WebSocket::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(peer.Start()) + "/",
                              plain_);
    ASSERT_TRUE(ws) << ws.error().Text();
    auto read = (*ws)->Read(Context::Background());
    ASSERT_FALSE(read);
    ExpectSaid(read.error(), {"", c.words, "连接被对方关闭", "連線被對方關閉"});
  }
}

}  // namespace
}  // namespace kestrune::netclient
