// The loopback control server through real HTTP requests to a started gateway: who
// may call it, what each route answers, where its token lives, and how it stops.
#include "bot/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "bot/fake_adapter_test_util.h"
#include "config/roots.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::FakeAdapter;

// Config sets this token by default and Authed sends it. The header cases in
// OnlyTheOwnersToolsGetIn spell it out and vary it by a character, so a change here must be made
// there too.
constexpr const char* kToken = "tok-123";

bool HasText(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// One answer in plain values. A status of -1 means that no HTTP answer came, and body then holds
// the client library's error text.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Gives each test its own home, state and cache directories, one fake adapter, and helpers that
// start a gateway and call its control address over HTTP. The adapter is shared with the gateway,
// so a test can hold back its sends beforehand and read what it sent afterwards.
class ControlServerTest : public ::testing::Test {
 protected:
  // Points the program's directories into the temporary one, so a token file made by a test lands
  // there and not in the state home of whoever runs it.
  ControlServerTest()
      : env_({{"KESTRUNE_HOME", home_.Join("config")}, {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")}}) {}

  // Port 0 lets the system pick a free port, so the real one is known only after the start, from
  // ControlAddr. A blank token makes the gateway turn to its token file.
  static GatewayConfig Config(std::string addr = "127.0.0.1:0", std::string token = kToken) {
    GatewayConfig cfg;
    cfg.control_enabled = true;
    cfg.control_addr = std::move(addr);
    cfg.control_token = std::move(token);
    cfg.enabled[kPlatformQQ] = true;
    return cfg;
  }
  // A started gateway with one QQ connection "q1".
  void StartGateway(GatewayConfig cfg = Config()) {
    // Assigning destroys the gateway held before, if there was one; tests that start a second one
    // call Stop on the first themselves.
    gw_ = std::make_unique<BotGateway>(std::vector<AdapterBinding>{{"q1", "", kPlatformQQ, adapter_}}, std::move(cfg));
    Error err = gw_->Start(Context());
    // A failed ASSERT here leaves this helper only, and the calling test goes on with its next
    // line.
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(gw_->ControlAddr().empty());
  }
  int Port() const { return std::stoi(gw_->ControlAddr().substr(gw_->ControlAddr().rfind(':') + 1)); }
  std::string HostHeader() const { return gw_->ControlAddr(); }

  // Sends one request on a new connection and turns the outcome into a Reply. A method other than
  // GET or POST goes out as DELETE, and body is used by POST alone.
  Reply Call(const std::string& method, const std::string& path, httplib::Headers headers = {},
             const std::string& body = "") const {
    httplib::Client client("127.0.0.1", Port());
    // Generous on purpose: the held send in StopEndsOpenRequestsAndJoins is answered only once the
    // gateway stops, and the client must still be waiting then.
    client.set_read_timeout(60, 0);
    // The server refuses a Host without the right port, so the full address is filled in. A Host
    // given by the test stays as it is, which lets the refusal cases send a foreign one.
    if (!headers.count("Host")) headers.emplace("Host", HostHeader());
    httplib::Result res = method == "GET"    ? client.Get(path, headers)
                          : method == "POST" ? client.Post(path, headers, body, "application/json")
                                             : client.Delete(path, headers);
    if (!res) return Reply{-1, httplib::to_string(res.error()), ""};
    return Reply{res->status, res->body, res->get_header_value("Content-Type")};
  }
  Reply Authed(const std::string& method, const std::string& path, const std::string& body = "") const {
    return Call(method, path, {{"Authorization", std::string("Bearer ") + kToken}}, body);
  }

  // The order of these members matters. env_ is built from paths in home_, so home_ must come
  // first, and gw_ comes last so that it is destroyed while its adapter, the environment and the
  // directories still exist.
  TempDir home_;
  ScopedEnv env_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>("qq-bot", kPlatformQQ);
  std::unique_ptr<BotGateway> gw_;
};

TEST_F(ControlServerTest, LoopbackAddressesOnly) {
  // An empty error marks an address that must work; otherwise the whole text is compared. A
  // malformed address and a host that is not loopback fail the address check, while a bad port
  // passes it and fails later, at listening, hence the other opening words.
  struct Case {
    std::string addr, error;
  } cases[] = {
      {"0.0.0.0:0", "bot control addr must bind to loopback, got \"0.0.0.0:0\""},
      {"192.168.1.5:0", "bot control addr must bind to loopback, got \"192.168.1.5:0\""},
      {"[::]:0", "bot control addr must bind to loopback, got \"[::]:0\""},
      {":0", "bot control addr must bind to loopback, got \":0\""},
      {"example.com:0", "bot control addr must bind to loopback, got \"example.com:0\""},
      {"127.0.0.1", "bot control addr must be host:port on loopback: address 127.0.0.1: missing port in address"},
      {"::1:80", "bot control addr must be host:port on loopback: address ::1:80: too many colons in address"},
      {"127.0.0.1:http", "start bot control server: listen tcp 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "start bot control server: listen tcp 127.0.0.1:70000: invalid port"},
      {"[::1]:0", ""},
      {"127.0.0.2:0", ""},
      {"LOCALHOST:0", ""},
  };
  for (const auto& c : cases) {
    // Without adapters the control server is what remains to fail in Start, so the error compared
    // is its own.
    BotGateway gw({}, Config(c.addr));
    Error err = gw.Start(Context());
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.addr;
      EXPECT_EQ(err.Text(), c.error) << c.addr;
      continue;
    }
    ASSERT_FALSE(err) << c.addr << ": " << err.Text();
    // Read before Stop, because the address is empty once the server has stopped.
    const std::string addr = gw.ControlAddr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    EXPECT_GT(port, 0) << addr;
    // The client connects to the bare host without brackets, while the Host header below keeps the
    // full form, as in "[::1]:40123". LOCALHOST is reached through 127.0.0.1.
    const std::string host = c.addr == "[::1]:0" ? "::1" : c.addr == "127.0.0.2:0" ? "127.0.0.2" : "127.0.0.1";
    httplib::Client client(host, port);
    auto res = client.Get("/status", {{"Authorization", std::string("Bearer ") + kToken}, {"Host", addr}});
    ASSERT_TRUE(res) << c.addr;
    EXPECT_EQ(res->status, 200) << c.addr;
    EXPECT_TRUE(HasText(res->body, "\"control_addr\":\"" + addr + "\"")) << res->body;
    gw.Stop();
  }
}

// A control address the gateway will not listen on is said in the reader's language
// wherever a person reads it; its text stays the English the log has.
TEST_F(ControlServerTest, AnAddressItWillNotListenOnIsSaidInEachLanguage) {
  struct Case {
    std::string addr, zh, tw;
  } cases[] = {
      {"0.0.0.0:0", "机器人控制服务只能监听回环地址，而设置的是 \"0.0.0.0:0\"",
       "機器人控制服務只能監聽回送位址，而設定的是 \"0.0.0.0:0\""},
      {"127.0.0.1", "机器人控制服务的地址必须是回环地址上的“主机:端口”：地址 127.0.0.1 缺少端口",
       "機器人控制服務的位址必須是回送位址上的「主機:連接埠」：位址 127.0.0.1 缺少連接埠"},
      {"[::1:80", "机器人控制服务的地址必须是回环地址上的“主机:端口”：地址 [::1:80 缺少“]”",
       "機器人控制服務的位址必須是回送位址上的「主機:連接埠」：位址 [::1:80 缺少「]」"},
      {"::1:80", "机器人控制服务的地址必须是回环地址上的“主机:端口”：地址 ::1:80 中的冒号太多",
       "機器人控制服務的位址必須是回送位址上的「主機:連接埠」：位址 ::1:80 中的冒號太多"},
      {"127.0.0.1:70000", "无法启动机器人控制服务：无法监听 127.0.0.1:70000：端口无效",
       "無法啟動機器人控制服務：無法監聽 127.0.0.1:70000：連接埠無效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    BotGateway gw({}, Config(c.addr));
    // Declared outside the blocks because one error is made under one language and read under two.
    Error err;
    {
      i18n::testing::ScopedInterface made(i18n::SimplifiedChinese());
      // The error is made while Simplified Chinese is the interface language. Its Text, taken
      // after that scope has ended, must still be English.
      err = gw.Start(Context());
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(HasText(err.Text(), "机器人")) << "the log's words stay English: " << err.Text();
    {
      i18n::testing::ScopedInterface read(i18n::SimplifiedChinese());
      EXPECT_EQ(i18n::SayAgain(err), c.zh);
    }
    {
      i18n::testing::ScopedInterface read(i18n::TraditionalChinese());
      // The same error, made under Simplified Chinese, must now come out in Traditional Chinese.
      // So the wording has to be chosen at reading; an error that kept its finished sentence from
      // the start would fail here.
      EXPECT_EQ(i18n::SayAgain(err), c.tw);
    }
  }
  // An address another listener holds: the system's cause inside the same frames.
  StartGateway();
  // By now the first gateway's address has a real port, so this one asks for exactly the address
  // in use.
  BotGateway second({}, Config(gw_->ControlAddr()));
  Error busy = second.Start(Context());
  ASSERT_TRUE(busy);
  i18n::testing::ScopedInterface read(i18n::SimplifiedChinese());
  const std::string said = i18n::SayAgain(busy);
  // Only the frame is compared, since what follows the last colon is the system's own cause.
  EXPECT_TRUE(said.starts_with("无法启动机器人控制服务：无法监听 " + gw_->ControlAddr() + "：")) << said;
  EXPECT_FALSE(HasText(said, "listen tcp")) << said;
}

TEST_F(ControlServerTest, ControlAddrShowsTheRealPortAndStatusAnswers) {
  StartGateway();
  // The address is held: a second gateway on it fails to start, its adapters stopped.
  auto other = std::make_shared<FakeAdapter>("other", kPlatformQQ);
  BotGateway second({{"q9", "", kPlatformQQ, other}}, Config(gw_->ControlAddr()));
  Error busy = second.Start(Context());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy.Text().starts_with("start bot control server: listen tcp " + gw_->ControlAddr() + ": ")) << busy.Text();
  // The failed start must not leave the adapter running, even though the fault lay in the control
  // server and not in the adapter.
  EXPECT_EQ(other->Stops(), 1);

  EXPECT_TRUE(gw_->ControlAddr().starts_with("127.0.0.1:"));
  EXPECT_NE(Port(), 0);
  Reply r = Authed("GET", "/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // The order of the leading fields is part of the check. It ends after the first adapter's id, so
  // fields added later in the adapter object do not break it.
  EXPECT_TRUE(r.body.starts_with("{\"status\":\"running\",\"control_addr\":\"" + gw_->ControlAddr() +
                                 "\",\"active_sessions\":0,\"retained_sessions\":0,\"adapters\":[{\"id\":\"q1\""))
      << r.body;
  EXPECT_TRUE(r.body.ends_with("}]}\n")) << r.body;
  // Both routes must give the same bytes. The comparison works because nothing between the two
  // calls changes a session or a counter.
  EXPECT_EQ(Authed("GET", "/health").body, r.body);
}

TEST_F(ControlServerTest, OnlyTheOwnersToolsGetIn) {
  StartGateway();
  const std::string port = std::to_string(Port());
  // An empty body means that only the status is compared. The cases also fix the order of the
  // checks: a foreign Host without a token gives 403 and not 401, and on an unknown path 403 and
  // not 404, so Host and Origin are judged before token and route.
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"no header", {}, "/status", 401, "unauthorized\n"},
      {"lower-case scheme", {{"Authorization", "bearer tok-123"}}, "/status", 401, "unauthorized\n"},
      {"token and more", {{"Authorization", "Bearer tok-1234"}}, "/status", 401, "unauthorized\n"},
      {"token cut short", {{"Authorization", "Bearer tok-12"}}, "/status", 401, "unauthorized\n"},
      {"other scheme", {{"Authorization", "Basic dG9rLTEyMw=="}}, "/metrics", 401, "unauthorized\n"},
      {"no blank after Bearer", {{"Authorization", "Bearertok-123"}}, "/status", 401, "unauthorized\n"},
      {"blanks around the token", {{"Authorization", "  Bearer   tok-123  "}}, "/status", 200, ""},
      {"localhost in capitals", {{"Authorization", "Bearer tok-123"}, {"Host", "LOCALHOST:" + port}}, "/status", 200, ""},
      {"::1 by name", {{"Authorization", "Bearer tok-123"}, {"Host", "[::1]:" + port}}, "/status", 200, ""},
      {"rebound name", {{"Authorization", "Bearer tok-123"}, {"Host", "evil.example:" + port}}, "/status", 403, "forbidden\n"},
      {"another port", {{"Authorization", "Bearer tok-123"}, {"Host", "127.0.0.1:1"}}, "/status", 403, "forbidden\n"},
      {"no port", {{"Authorization", "Bearer tok-123"}, {"Host", "127.0.0.1"}}, "/status", 403, "forbidden\n"},
      {"a web page", {{"Authorization", "Bearer tok-123"}, {"Origin", "http://127.0.0.1:" + port}}, "/status", 403,
       "forbidden\n"},
      {"rebound name, no token", {{"Host", "evil.example:" + port}}, "/status", 403, "forbidden\n"},
      {"rebound name, unknown path", {{"Host", "evil.example:" + port}}, "/nothing", 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    // Cases that name no Host get the right one from Call, so their result depends on the other
    // headers alone.
    Reply r = Call("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  // Nothing of the refused ones reached a connection.
  EXPECT_TRUE(adapter_->Sent().empty());
  // The body is a complete, valid message, so the refusal can come only from the missing token.
  // Without that check it would reach the adapter.
  Reply unauth_send = Call("POST", "/send", {}, R"({"connection_id":"q1","chat_id":"c1","text":"hi"})");
  EXPECT_EQ(unauth_send.status, 401);
  // Token and Host are right here; the Origin header by itself must turn the request away.
  Reply page_send = Call("POST", "/send", {{"Authorization", "Bearer tok-123"}, {"Origin", "https://evil.example"}},
                         R"({"connection_id":"q1","chat_id":"c1","text":"hi"})");
  EXPECT_EQ(page_send.status, 403);
  EXPECT_TRUE(adapter_->Sent().empty());
}

TEST_F(ControlServerTest, RoutesAndMethods) {
  StartGateway();
  // The cases for "/send" follow its stages: unreadable JSON or a field of the wrong type gives
  // 400, a missing or blank id gives 400, and a connection that the gateway does not know gives
  // 502. The body of 2 << 20, or 2,097,152, blanks must also end as a JSON error. The unknown
  // field "extra" is ignored.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the body, or its start when it ends in "..."
  } cases[] = {
      {"POST", "/status", "", 405, "method not allowed\n"},
      {"DELETE", "/health", "", 405, "method not allowed\n"},
      {"POST", "/metrics", "", 405, "method not allowed\n"},
      {"GET", "/send", "", 405, "method not allowed\n"},
      {"GET", "/status/", "", 404, ""},
      {"POST", "/send", std::string(2 << 20, ' '), 400, "invalid json: ..."},
      {"POST", "/send", "{\"connection_id\":", 400, "invalid json: ..."},
      {"POST", "/send", "[1]", 400, "invalid json: ..."},
      {"POST", "/send", R"({"connection_id":7})", 400, "invalid json: ..."},
      {"POST", "/send", R"({"connection_id":"q1","chat_id":"  "})", 400, "connection_id and chat_id are required\n"},
      {"POST", "/send", R"({"chat_id":"c1"})", 400, "connection_id and chat_id are required\n"},
      {"POST", "/send", R"({"connection_id":"nope","domain":"d","chat_id":"c1","text":"x"})", 502,
       "SendToAdapter: no adapter found for connection \"nope\" (domain \"d\")\n"},
      {"POST", "/send", R"({"connection_id":"q1","chat_id":"c1","chat_type":"dm","text":"hi <b>","reply_to_msg_id":"m0","extra":1})",
       200, "{\"message_id\":\"out-1\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = Authed(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    if (c.want.ends_with("...")) {
      // Cuts off the three dots and compares the rest as a prefix: "invalid json: ..." has 17
      // characters, and the first 14 must match. What the parser says after them is left open.
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 3))) << r.body;
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want) << c.path << " " << c.body.substr(0, 60);
    }
  }
  auto sent = adapter_->Sent();
  // Of all the cases just the last may reach the adapter, so one that was refused but still sent
  // would show up in this count.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat_id, "c1");
  EXPECT_EQ(sent[0].chat_type, "dm");
  // The text arrives as written, with its angle brackets unescaped.
  EXPECT_EQ(sent[0].text, "hi <b>");
  EXPECT_EQ(sent[0].reply_to_msg_id, "m0");
  EXPECT_EQ(gw_->AdapterHealth()[0].sends, 1);
}

TEST_F(ControlServerTest, DegradedStatusEscapedJSONAndMetrics) {
  auto broken = std::make_shared<FakeAdapter>("broken", kPlatformQQ);
  // The message and the second connection's names carry "<", ">" and "&", which the JSON must
  // escape and the metrics must leave alone.
  broken->SetStartError("no <network> & more");
  gw_ = std::make_unique<BotGateway>(
      std::vector<AdapterBinding>{{"q1", "", kPlatformQQ, adapter_}, {"q<2>", "d&", kPlatformQQ, broken}}, Config());
  // Start must succeed although one of the two adapters fails; the failure is reported through the
  // status instead.
  ASSERT_FALSE(gw_->Start(Context()));
  Reply r = Authed("GET", "/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"status\":\"degraded\"")) << r.body;
  EXPECT_TRUE(HasText(
      r.body, "\"start_errors\":[\"启动连接 q\\u003c2\\u003e：no \\u003cnetwork\\u003e \\u0026 more\"]"))
      << r.body;
  EXPECT_TRUE(HasText(r.body, "\"id\":\"q\\u003c2\\u003e\",\"platform\":\"qq\",\"domain\":\"d\\u0026\"")) << r.body;
  // Searches the whole body, so a field that the checks above do not name is covered as well.
  EXPECT_FALSE(HasText(r.body, "<"));

  Reply m = Authed("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4");
  // The state is a label and the sample's value is 1. Inside a label, "<" and "&" stay as they
  // are, unlike in the JSON above.
  EXPECT_TRUE(HasText(m.body, "kestrune_bot_adapter_status{id=\"q<2>\",platform=\"qq\",domain=\"d&\",status=\"error\"} 1\n"))
      << m.body;
}

TEST(ControlMetricsTest, GoldenText) {
  AdapterHealthSnapshot odd;
  // Holds the three characters that need escaping in a Prometheus label: a quote, a line feed and
  // a backslash. A raw line feed would break the sample into two lines.
  odd.id = "a\"b\nc\\d";
  odd.platform = "qq";
  odd.status = "running";
  // The counts 3, 2 and 1 differ, as do the 4 and 5 passed below, so two swapped values would
  // change the text.
  odd.messages = 3;
  odd.sends = 2;
  odd.send_errors = 1;
  AdapterHealthSnapshot plain;
  plain.id = "f1";
  plain.platform = "feishu";
  plain.domain = "lark";
  plain.status = "closed";
  // Each metric has one TYPE line, followed by its samples in the order of the adapters. An empty
  // domain is still written as a label, and plain's untouched counters appear as 0.
  EXPECT_EQ(detail::controlMetricsText(4, 5, {odd, plain}),
            "# TYPE kestrune_bot_active_sessions gauge\n"
            "kestrune_bot_active_sessions 4\n"
            "# TYPE kestrune_bot_retained_sessions gauge\n"
            "kestrune_bot_retained_sessions 5\n"
            "# TYPE kestrune_bot_adapter_messages_total counter\n"
            "kestrune_bot_adapter_messages_total{id=\"a\\\"b\\nc\\\\d\",platform=\"qq\",domain=\"\"} 3\n"
            "kestrune_bot_adapter_messages_total{id=\"f1\",platform=\"feishu\",domain=\"lark\"} 0\n"
            "# TYPE kestrune_bot_adapter_sends_total counter\n"
            "kestrune_bot_adapter_sends_total{id=\"a\\\"b\\nc\\\\d\",platform=\"qq\",domain=\"\"} 2\n"
            "kestrune_bot_adapter_sends_total{id=\"f1\",platform=\"feishu\",domain=\"lark\"} 0\n"
            "# TYPE kestrune_bot_adapter_send_errors_total counter\n"
            "kestrune_bot_adapter_send_errors_total{id=\"a\\\"b\\nc\\\\d\",platform=\"qq\",domain=\"\"} 1\n"
            "kestrune_bot_adapter_send_errors_total{id=\"f1\",platform=\"feishu\",domain=\"lark\"} 0\n"
            "# TYPE kestrune_bot_adapter_status gauge\n"
            "kestrune_bot_adapter_status{id=\"a\\\"b\\nc\\\\d\",platform=\"qq\",domain=\"\",status=\"running\"} 1\n"
            "kestrune_bot_adapter_status{id=\"f1\",platform=\"feishu\",domain=\"lark\",status=\"closed\"} 1\n");
}

TEST_F(ControlServerTest, TokenFileOfTheOwnerOnly) {
  const std::string dir = home_.Join("state") + "/bot";
  const std::string path = dir + "/control-token";
  // Blanks count as no configured token, so this start has to create the file and its directory.
  StartGateway(Config("127.0.0.1:0", "  "));
  const std::string token = ReadFileOrDie(path);
  EXPECT_EQ(token.size(), 44u);  // 32 bytes as unpadded base64url, and a line feed
  EXPECT_TRUE(token.ends_with("\n"));
  // The first character outside the alphabet must be the one at index 43, the line feed. The 43
  // before it are the token: 32 bytes are 256 bits, and at 6 bits a character that takes 43.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
  EXPECT_EQ(fileutil::testing::ModeOf(path), 0600);
  EXPECT_EQ(fileutil::testing::ModeOf(dir), 0700);
  // Creating the token must leave no temporary file beside it.
  EXPECT_EQ(fileutil::testing::ListNames(dir), std::vector<std::string>{"control-token"});
  // Drops the line feed, which belongs to the file and not to the token.
  EXPECT_EQ(Call("GET", "/status", {{"Authorization", "Bearer " + token.substr(0, 43)}}).status, 200);
  EXPECT_EQ(Authed("GET", "/status").status, 401);  // the configured-style token is not it
  gw_->Stop();

  // A second start reuses it; a configured token still wins over it.
  StartGateway(Config("127.0.0.1:0", ""));
  // Unchanged content shows that the start read the file and did not write a new token, which
  // would have shut out tools still holding the old one.
  EXPECT_EQ(ReadFileOrDie(path), token);
  EXPECT_EQ(Call("GET", "/status", {{"Authorization", "Bearer " + token.substr(0, 43)}}).status, 200);
  gw_->Stop();
  StartGateway(Config());
  EXPECT_EQ(Authed("GET", "/status").status, 200);
  gw_->Stop();

  const std::string refused = "bot control token file " + path + " must be private to its owner";
  // Tries one start against the file as it stands. "started" makes an unexpected success readable
  // when the comparison fails.
  const auto start_error = [&] {
    BotGateway gw({}, Config("127.0.0.1:0", ""));
    Error err = gw.Start(Context());
    return err ? err.Text() : std::string("started");
  };
  // Read permission for the group is enough for a refusal, and so is read permission for others in
  // the next step; neither needs the other.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(start_error(), refused);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  EXPECT_EQ(start_error(), refused);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The real file is private again and merely moved, so the refusal below is about the symbolic
  // link at the path and not about the file it leads to.
  ASSERT_EQ(::rename(path.c_str(), (dir + "/real").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/real").c_str(), path.c_str()), 0);
  EXPECT_EQ(start_error(), refused);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A directory with private permissions is still refused, because the path must hold a regular
  // file.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(start_error(), refused);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // The file passes the permission check but holds nothing once trimmed. That is an error; the
  // gateway does not put a new token in its place.
  WriteFileOrDie(path, " \n", 0600);
  EXPECT_EQ(start_error(), "bot control is enabled but control token is empty");
  // Giving a file to another user needs root, so this part is skipped for an ordinary user. Root
  // could read the file whatever its mode, which is why the owner has to be checked separately.
  if (::geteuid() == 0) {
    WriteFileOrDie(path, "someone-elses\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(start_error(), refused);
  }
}

TEST_F(ControlServerTest, EmptyConfiguredTokenWithoutStateHome) {
  // Lies over the fixture's own settings for this test, so neither variable can lead to a state
  // directory.
  ScopedEnv gone({{"KESTRUNE_STATE_HOME", std::nullopt}, {"KESTRUNE_HOME", std::nullopt}});
  // The last way to a directory is the user's own configuration directory, so that lookup is made
  // to fail too.
  config::UserDirLookup old = config::SetUserConfigDirLookup([] { return Result<std::string>(Fail(Error::New("no"))); });
  BotGateway gw({}, Config("127.0.0.1:0", " "));
  Error err = gw.Start(Context());
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // failing lookup in place for later tests.
  config::SetUserConfigDirLookup(old);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "kestrune user state directory is unavailable");
}

// A raw connection that had one request answered (so a worker of the server holds
// it) and has then sent half of the next request's header and gone quiet.
int StalledConnection(int port, const std::string& host) {
  // The caller owns the descriptor returned and closes it; -1 means that the connection or the
  // first exchange failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Sent without a token on purpose: the refusal is short and its body is a known end to wait for.
  // HTTP/1.1 keeps the connection open after it.
  const std::string first = "GET /status HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  // The answer may arrive in several pieces, so they are joined until the body appears. A result
  // of 0 or less means the connection ended first.
  while (answer.find("unauthorized\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    answer.append(buf, static_cast<size_t>(n));
  }
  // The blank line that ends a header is missing, so the server goes on waiting for the rest.
  const std::string partial = "GET /status HTTP/1.1\r\nHost: " + host + "\r\n";
  (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(ControlServerTest, StopEndsOpenRequestsAndJoins) {
  adapter_->HoldSendsUntilCancelled();
  StartGateway();
  const int port = Port();
  // Written by the caller thread and read only after join, so it needs no lock.
  Reply held;
  std::thread caller([&] { held = Authed("POST", "/send", R"({"connection_id":"q1","chat_id":"c1","text":"slow"})"); });
  // Without this wait, Stop could come before the request has reached the adapter, and no send
  // would be open to cancel.
  adapter_->AwaitSending();
  const int stalled = StalledConnection(port, HostHeader());
  ASSERT_GE(stalled, 0);

  // Guards the text because log lines may come from the server's threads as well as from this one.
  std::mutex logged_mu;
  std::string logged;
  log::SetOutput([&](std::string_view r) {
    std::lock_guard lock(logged_mu);
    logged += std::string(r) + "\n";
  });
  const auto began = std::chrono::steady_clock::now();
  gw_->Stop();
  const auto took = std::chrono::steady_clock::now() - began;
  // Takes the sink away before the strings it refers to go out of scope.
  log::SetOutput(nullptr);
  caller.join();
  // A connection cut past the graceful time is the shutdown's failure, and said so.
  EXPECT_NE(logged.find("bot control server shutdown failed"), std::string::npos) << logged;
  // The held send returns only once its context ends: the stop cancelled it after
  // the grace and still let its answer out; the stalled connection was cut rather
  // than waited on for the header's five-second read limit.
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "{\"message_id\":\"out-1\"}\n");
  EXPECT_LT(took, 5s);
  char byte;
  // Both 0, an orderly close, and -1, a reset, show that the server has let go of the connection.
  EXPECT_LE(::recv(stalled, &byte, 1, 0), 0);
  ::close(stalled);
  // Nothing listens any more.
  httplib::Client after("127.0.0.1", port);
  EXPECT_FALSE(after.Get("/status"));
  EXPECT_EQ(gw_->ControlAddr(), "");
}

TEST_F(ControlServerTest, EndOfStartContextStopsTheServerAlone) {
  // Built by hand because StartGateway passes a plain context that this test could not cancel.
  gw_ = std::make_unique<BotGateway>(std::vector<AdapterBinding>{{"q1", "", kPlatformQQ, adapter_}}, Config());
  CancelableContext c = WithCancel(Context());
  ASSERT_FALSE(gw_->Start(c.ctx));
  // Read before the cancel, since the address becomes empty when the server stops.
  const int port = Port();
  EXPECT_EQ(Authed("GET", "/status").status, 200);
  c.cancel();
  // Stopping takes a moment after the context ends: wait (bounded) for the port to close.
  httplib::Client after("127.0.0.1", port);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (after.Get("/status") && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  // The loop may also have ended at its time limit, so this request decides whether the port is
  // really closed.
  EXPECT_FALSE(after.Get("/status"));
  EXPECT_EQ(gw_->ControlAddr(), "");
  EXPECT_EQ(gw_->AdapterCount(), 1);  // the gateway itself goes on
  gw_->Stop();
}

}  // namespace
}  // namespace kestrune::bot
