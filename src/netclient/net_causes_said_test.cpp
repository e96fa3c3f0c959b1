// Network failures as a person reads them: a name the resolver refuses, a refused
// port, a server that never answers or closes without answering, TLS servers with an
// untrusted or misnamed certificate, proxies that refuse, and websocket servers that
// close, made against real loopback peers and the system's resolver. Each is said by
// its code in the interface's language in place of the library's words (which stay in
// the error's text, for the log), and in English byte for byte as the library gave them.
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
#include "base/env.h"
#include "base/format.h"
#include "netclient/fetch_guard.h"
#include "netclient/http.h"
#include "netclient/testpeers_test.h"
#include "netclient/url.h"
#include "netclient/websocket.h"
#include "netclient/websocket_peer_test.h"

namespace kestrune::netclient {
namespace {

// A name the C library refuses before it asks any name server: a label longer than
// DNS allows (63 bytes), under .invalid, which resolves nowhere anyway. So the
// look-up fails at once, the same on a machine without a network.
const std::string kUnresolvable = "x." + std::string(70, 'a') + ".invalid";

// A socket bound to a loopback port the system chose, and that port.
int BoundLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nothing listens on: bound, then closed again.
int RefusedPort() {
  int port = 0;
  ::close(BoundLoopback(&port));
  return port;
}

// A loopback port that takes connections into its backlog and never answers: a client
// meets the silence until its own time-out ends the wait.
class SilentPort {
 public:
  SilentPort() : fd_(BoundLoopback(&port_)) { EXPECT_EQ(::listen(fd_, 8), 0); }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// The error's words in each language: the frame as it is, then the failure's own words
// (the library's) in English, the cause's entry in their place in Chinese.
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
    EXPECT_EQ(i18n::SaidCause(err), want.frame + want.zh);
  }
  {
    i18n::testing::ScopedInterface tw(i18n::TraditionalChinese());
    EXPECT_EQ(i18n::SaidCause(err), want.frame + want.tw);
  }
}

// An address that does not parse is said as that, with its password hidden, in the
// reader's language; the parser's reason in Go's words stays for the log.
TEST(NetCausesSaid, AnAddressThatDoesNotParseIsSaidAsNoValidAddress) {
  struct Case {
    std::string raw, text, shown;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host", "\"http://[::1\""},
      {"https://example.com:port/v1", "parse \"https://example.com:port/v1\": invalid port \":port\" after host",
       "\"https://example.com:port/v1\""},
      {"://no-scheme", "parse \"://no-scheme\": missing protocol scheme", "\"://no-scheme\""},
      {"https://user:secret@exa mple.com/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u);
    const Error& err = u.error();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
    const auto* failure = err.Own<URLParseFailure>();
    ASSERT_NE(failure, nullptr) << err.Text();
    const std::string shown = c.shown.empty() ? Sprintf("%q", failure->address) : c.shown;
    {
      i18n::testing::ScopedInterface zh(i18n::SimplifiedChinese());
      EXPECT_EQ(i18n::SaidCause(err), shown + " 不是有效的地址");
      EXPECT_EQ(i18n::SaidCause(err).find("secret"), std::string::npos);
    }
    {
      i18n::testing::ScopedInterface tw(i18n::TraditionalChinese());
      EXPECT_EQ(i18n::SaidCause(err), shown + " 不是有效的位址");
    }
    i18n::testing::ScopedInterface en(i18n::English());
    EXPECT_EQ(i18n::SaidCause(err), err.Text()) << "English reads the parser's words as before";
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
  EXPECT_EQ(i18n::SaidCause(resp.error()), "Get \"http://" + kUnresolvable + "/\": 找不到主机");
}

Request GetOf(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A client over its own transport: no proxy, or every request through the proxy given.
Client Through(std::optional<std::string> proxy, Duration response_header_timeout = {}) {
  ProxySettings off;
  off.mode = "off";
  auto t = std::make_shared<Transport>(**NewTransport({}, {}, {}, response_header_timeout, false, off));
  t->handles = detail::NewHandlePool();
  if (proxy) t->proxy = [url = *ParseURL(*proxy)](const URL&) -> Result<std::optional<URL>> { return url; };
  return Client(t);
}

// The words of a failed request after its frame ("Get "<url>": "), which curl makes
// (with figures such as how long a connect took, so they are read, not written down).
void ExpectRequestSaid(const Result<Response>& resp, const std::string& url, NetCause cause, std::string_view zh,
                       std::string_view tw) {
  ASSERT_FALSE(resp) << url;
  const Error& err = resp.error();
  const std::string frame = "Get \"" + url + "\": ";
  ASSERT_TRUE(err.Text().starts_with(frame)) << err.Text();
  const std::string words = err.Text().substr(frame.size());
  ASSERT_FALSE(words.empty());
  const NetError* net = err.As<NetError>();
  const PermanentFailure* permanent = err.As<PermanentFailure>();
  ASSERT_TRUE(net != nullptr || permanent != nullptr) << err.Text();
  EXPECT_EQ(net != nullptr ? net->cause : permanent->cause, cause) << err.Text();
  ExpectSaid(err, {frame, words, std::string(zh), std::string(tw)});
}

TEST(NetCausesSaid, AFailedRequestIsSaidByItsCodeWithoutTheLibrarysWords) {
  const std::string dir = testpeers::TempDir();
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
  ExpectRequestSaid(Through(std::nullopt).Do(Context::Background(), GetOf(refused)), refused,
                    NetCause::kConnectionRefused, "连接被拒绝", "連線遭到拒絕");

  const std::string nowhere = "http://" + kUnresolvable + "/";
  ExpectRequestSaid(Through(std::nullopt).Do(Context::Background(), GetOf(nowhere)), nowhere,
                    NetCause::kHostNotFound, "找不到主机", "找不到主機");

  // Held: the server takes the connection and never answers; the client's own wait for
  // the answer's headers ends it.
  SilentPort silent;
  const std::string held = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  ExpectRequestSaid(Through(std::nullopt, std::chrono::milliseconds(300)).Do(Context::Background(), GetOf(held)),
                    held, NetCause::kTimedOut, "连接超时", "連線逾時");

  // A server that closes the connection without a word.
  testpeers::RawServer mute({""});
  ExpectRequestSaid(Through(std::nullopt).Do(Context::Background(), GetOf(mute.URL())), mute.URL(),
                    NetCause::kClosedByPeer, "连接被对方关闭", "連線被對方關閉");

  // A certificate nobody trusts (self-signed), and a server that speaks no TLS at all.
  auto cert = testpeers::MakeTestCert(dir + "/cert.pem", "IP:127.0.0.1");
  auto tls = testpeers::StartTLSServer(*cert, "127.0.0.1");
  tls->Start();
  ASSERT_FALSE(Unsetenv("SSL_CERT_FILE"));
  ExpectRequestSaid(Through(std::nullopt).Do(Context::Background(), GetOf(tls->URL("/"))), tls->URL("/"),
                    NetCause::kCertificateRejected, "服务器的证书不受信任", "伺服器的憑證不受信任");
  testpeers::RawServer plain({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const std::string not_tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  ExpectRequestSaid(Through(std::nullopt).Do(Context::Background(), GetOf(not_tls)), not_tls,
                    NetCause::kTLSFailure, "TLS 安全连接失败", "TLS 安全連線失敗");

  // Proxies that refuse the tunnel, and one that refuses the credentials.
  const std::string target = "https://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
  testpeers::RawServer forbidding({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  ExpectRequestSaid(Through(forbidding.URL()).Do(Context::Background(), GetOf(target)), target,
                    NetCause::kProxyRefused, "代理服务器拒绝了连接", "代理伺服器拒絕了連線");
  testpeers::RawServer asking({"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"});
  ExpectRequestSaid(Through(asking.URL()).Do(Context::Background(), GetOf(target)), target,
                    NetCause::kProxyAuthRefused, "代理服务器拒绝了用户名或密码", "代理伺服器拒絕了使用者名稱或密碼");
  // A proxy whose own name does not resolve.
  const std::string lost = "http://proxy." + kUnresolvable + ":3128";
  ExpectRequestSaid(Through(lost).Do(Context::Background(), GetOf(target)), target, NetCause::kProxyNotFound,
                    "找不到代理服务器", "找不到代理伺服器");
  std::filesystem::remove_all(dir);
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
              "服务器的证书不受信任", "伺服器的憑證不受信任"});
}

// The dial's own time-out is said as a time-out of the step it ran out in; the
// caller's context ending (cancelled, or its own deadline) stays the caller's error.
TEST_F(WebSocketCausesSaid, ADialThatTimesOutIsSaidAsTimedOut) {
  // A port that takes the connection into its backlog and never answers the upgrade.
  SilentPort port;
  const std::string silent = "ws://127.0.0.1:" + std::to_string(port.port()) + "/";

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
