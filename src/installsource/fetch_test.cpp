/*
 * Runs the tool's fetchText against servers on loopback and checks which addresses it refuses,
 * which it reads, and how its failures are worded. The fixture starts one HTTP server with a path
 * for each behaviour, and builds tools whose name lookups go to a table in the fixture instead of
 * DNS. A test makes addresses from a table name and the server's port, then compares the body or
 * the error text. Lookups are recorded along the way, which lets the tests show that a host
 * written as a number was judged without one. The last test takes the same requests through a
 * proxy.
 */
#include <gtest/gtest.h>

#include <map>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "installsource/errors.h"
#include "installsource/test_util.h"
#include "netclient/testpeers_test.h"

namespace kestrune::installsource {
namespace {

using Names = std::map<std::string, std::vector<std::string>>;

// Must equal kMaxFetchBytes in fetch.cpp, 2 * 1024 * 1024, which is local to that file; the same
// number is spelled out in the message that StatusSizeAndDeadline expects.
constexpr size_t kLimit = 2097152;

// Names resolve through a fixed table onto loopback or internal addresses; the
// resolver is asked only for names, so a number must be judged without it.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = http_.server;
    // Echoes the header, so one comparison of the body shows both that the page was reached and
    // what the client sent.
    s.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("ua=" + req.get_header_value("User-Agent"), "text/plain");
    });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kLimit, 'a'), "text/plain");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kLimit + 1, 'a'), "text/plain");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    // The redirect's host is taken from the path, with the port kept: "/to/private.example" leads
    // to private.example on this same server, so a test can choose the second hop freely.
    s.Get("/to/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://" + std::string(req.matches[1]) + ":" + std::to_string(http_.port()) +
                       "/page");
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      http_.Hold();
      res.set_content("late", "text/plain");
    });
    http_.Start();
    // Every address that URL() makes needs the bound port, so a test stops here without one.
    ASSERT_GT(http_.port(), 0);
  }

  // The resolver captures the fixture, so a tool must not be used after its test ends. Without a
  // client, deps.http stays empty; the proxy test passes its own.
  std::shared_ptr<detail::installSourceTool> Tool(std::optional<netclient::Client> client = std::nullopt) {
    detail::Deps deps = testing::TestDeps(dir_.path(), dir_.path());
    deps.http = std::move(client);
    deps.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      // Recorded before the table is searched, so a lookup that fails counts as asked too.
      asked_.push_back(host);
      auto it = names_.find(host);
      if (it == names_.end()) return Fail(Error::New("lookup " + host + ": no such host"));
      return it->second;
    };
    return testing::NewTestTool(std::move(deps));
  }
  std::string URL(const std::string& host, const std::string& path = "/page") const {
    return "http://" + host + ":" + std::to_string(http_.port()) + path;
  }

  fileutil::testing::TempDir dir_;
  testpeers::HttpServer http_;
  Names names_{{"public.example", {"127.0.0.1"}},
               {"localhost", {"127.0.0.1"}},
               {"private.example", {"10.0.0.5"}},
               {"mixed.example", {"127.0.0.1", "192.168.1.7"}},
               {"mixed-first.example", {"172.16.0.1", "127.0.0.1"}},
               {"shared.example", {"100.64.0.9"}},
               {"mapped.example", {"::ffff:10.0.0.5"}},
               {"compat.example", {"::10.0.0.5"}},
               {"nat64.example", {"64:ff9b::a9fe:a9fe"}},
               {"sixtofour.example", {"2002:a00:5::1"}},
               {"unspecified.example", {"0.0.0.0"}},
               {"ula.example", {"fd00::1"}},
               {"linklocal.example", {"fe80::1"}},
               {"none.example", {}}};
  std::vector<std::string> asked_;
};

TEST_F(FetchTest, GuardRefusesInternalAddressesAtEveryHop) {
  auto t = Tool();
  struct Case {
    std::string url, refusal;
  } cases[] = {
      {URL("private.example"), "private.example (resolves to 10.0.0.5)"},
      {URL("mixed.example"), "mixed.example (resolves to 192.168.1.7)"},
      {URL("mixed-first.example"), "mixed-first.example (resolves to 172.16.0.1)"},
      {URL("shared.example"), "shared.example (resolves to 100.64.0.9)"},
      {URL("mapped.example"), "mapped.example (resolves to ::ffff:10.0.0.5)"},
      {URL("compat.example"), "compat.example (resolves to ::10.0.0.5)"},
      {URL("nat64.example"), "nat64.example (resolves to 64:ff9b::a9fe:a9fe)"},
      {URL("sixtofour.example"), "sixtofour.example (resolves to 2002:a00:5::1)"},
      {URL("unspecified.example"), "unspecified.example (resolves to 0.0.0.0)"},
      {URL("ula.example"), "ula.example (resolves to fd00::1)"},
      {URL("linklocal.example"), "linklocal.example (resolves to fe80::1)"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254 (resolves to 169.254.169.254)"},
      {"http://[fd00::1]/", "fd00::1 (resolves to fd00::1)"},
      {"http://[::ffff:a9fe:a9fe]/", "::ffff:a9fe:a9fe (resolves to ::ffff:169.254.169.254)"},
      {URL("0"), "0 (resolves to 0.0.0.0)"},
      {URL("0x0.0"), "0x0.0 (resolves to 0.0.0.0)"},
      {"http://167772161/", "167772161 (resolves to 10.0.0.1)"},
      {"http://0xa9.0376.43518/", "0xa9.0376.43518 (resolves to 169.254.169.254)"},
      {"http://10.0.0.1./", "10.0.0.1. (resolves to 10.0.0.1)"},
      {URL("public.example", "/to/private.example"), "private.example (resolves to 10.0.0.5)"},
      {URL("public.example", "/to/0"), "0.0.0.0 (resolves to 0.0.0.0)"},  // curl has read the number
  };
  for (const auto& c : cases) {
    auto body = t->fetchText(Context::Background(), c.url);
    ASSERT_FALSE(body.has_value()) << c.url;
    const std::string text = body.error().Text();
    EXPECT_TRUE(body.error().Is(kErrNotReadable)) << text;
    // The text leads with the address the caller gave, even when a redirect's target was refused:
    // for "/to/private.example" it starts with the public.example address and ends with
    // private.example.
    EXPECT_TRUE(text.starts_with("install_source: source is not readable: " + c.url + ": ")) << text;
    EXPECT_TRUE(text.ends_with("refusing to fetch internal address " + c.refusal)) << text;
  }
  // Each name in the table ends in ".example", so any other entry is a number that was sent to be
  // looked up.
  for (const auto& host : asked_)
    EXPECT_TRUE(host.ends_with(".example")) << "a number reached the resolver: " << host;
  // The table holds this name with an empty list, so the resolver itself reports no error; the
  // fetch must still fail, in the words of a failed lookup.
  auto none = t->fetchText(Context::Background(), URL("none.example"));
  EXPECT_TRUE(none.error().Text().ends_with("lookup none.example: no such host")) << none.error().Text();
}

TEST_F(FetchTest, LoopbackAndPublicHostsAreFetched) {
  auto t = Tool();
  // Loopback is allowed, in number form as well: 0x7f.1 and 2130706433 (127 * 2^24 + 1) both mean
  // 127.0.0.1. The last address goes through a redirect, so its body shows that the User-Agent is
  // sent on the second hop too.
  for (const std::string& url : {URL("127.0.0.1"), URL("localhost"), URL("public.example"), URL("0x7f.1"),
                                 URL("2130706433"), URL("public.example", "/to/public.example")}) {
    auto body = t->fetchText(Context::Background(), url);
    ASSERT_TRUE(body.has_value()) << url << ": " << body.error().Text();
    EXPECT_EQ(*body, "ua=kestrune-install/1.0") << url;
  }
}

TEST_F(FetchTest, StatusSizeAndDeadline) {
  auto t = Tool();
  // fetchText reads up to one byte past the limit to tell a full body from an oversized one:
  // 2097152 bytes pass, 2097153 are refused.
  auto exact = t->fetchText(Context::Background(), URL("127.0.0.1", "/exact"));
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  EXPECT_EQ(exact->size(), kLimit);
  auto over = t->fetchText(Context::Background(), URL("127.0.0.1", "/over"));
  EXPECT_EQ(over.error().Text(), "install_source: source is not readable: " + URL("127.0.0.1", "/over") +
                                     ": response exceeds 2097152 bytes");

  // Of the failing statuses, 401 and 403 alone ask for authentication; 404 below stands for the
  // rest, which count as not readable.
  auto forbidden = t->fetchText(Context::Background(), URL("127.0.0.1", "/status/403"));
  EXPECT_TRUE(forbidden.error().Is(kErrAuthRequired));
  EXPECT_EQ(forbidden.error().Text(),
            "install_source: authentication required: " + URL("127.0.0.1", "/status/403") + ": HTTP 403");
  auto unauthorized = t->fetchText(Context::Background(), URL("127.0.0.1", "/status/401"));
  EXPECT_TRUE(unauthorized.error().Is(kErrAuthRequired));
  auto missing = t->fetchText(Context::Background(), URL("127.0.0.1", "/status/404"));
  EXPECT_EQ(missing.error().Text(),
            "install_source: source is not readable: " + URL("127.0.0.1", "/status/404") + ": HTTP 404");
  // The bracket is never closed. Only the kind and the address are compared, leaving the words
  // after them open.
  auto bad = t->fetchText(Context::Background(), "http://[::1");
  EXPECT_TRUE(bad.error().Text().starts_with("install_source: source is not readable: http://[::1: "))
      << bad.error().Text();

  // The caller's own deadline is kept, not replaced by the default of 30 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto late = t->fetchText(ctx, URL("127.0.0.1", "/hang"));
  // The bound sits between the two deadlines: far above 200 milliseconds, so a slow machine
  // passes, and below 30 seconds, so a fetch that waited for the default would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Text().ends_with(": context deadline exceeded")) << late.error().Text();
  http_.release.store(true);
}

// A source that fails, as the model and a person read it: the model reads the client's
// words (its request, curl's words, the status line's number) byte for byte as before;
// a person's view says the kind, the address and the cause in the interface's language,
// without the client's request or the library's English.
TEST_F(FetchTest, AFailedSourceIsSaidByItsCauseForAPerson) {
  // The certificate names the very address that is dialled, so the handshake fails over trust and
  // not over a name that does not match.
  const auto cert = testpeers::MakeTestCert(dir_.Join("untrusted.pem"), "IP:127.0.0.1");
  const auto tls = testpeers::StartTLSServer(*cert, "127.0.0.1");
  tls->server.Get("/plugin.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  tls->Start();
  // One connection each: closed without a word, and an answer cut short.
  testpeers::RawServer closed({""});
  // Promises 100 bytes and sends 5, so the status is a good 200 and the failure only appears while
  // the body is read, hence "read body: " below.
  testpeers::RawServer cut({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"});
  // Relies on nothing listening on port 1 of loopback.
  const std::string refused = "http://127.0.0.1:1/plugin.json";
  struct Case {
    const char* what;
    std::string url;
    // Points at the sentinel itself, because the loop below also picks the expected words by
    // comparing this address.
    const Error* kind;
    std::string english_tail;  // after "<url>: "; one that ends in ": " is followed by the library's words
    std::string zh, tw;        // after the kind and "<url>："
  } cases[] = {
      {"nothing listens", refused, &kErrNotReadable, "Get \"" + refused + "\": ", "连接被拒绝",
       "連線遭到拒絕"},
      {"a page that is not there", URL("127.0.0.1", "/status/404"), &kErrNotReadable, "HTTP 404",
       "服务器答复 HTTP 404（未找到）", "伺服器回覆 HTTP 404（找不到）"},
      {"a server that fails", URL("127.0.0.1", "/status/500"), &kErrNotReadable, "HTTP 500",
       "服务器答复 HTTP 500（服务器内部错误）", "伺服器回覆 HTTP 500（伺服器內部錯誤）"},
      {"a page behind a sign-in", URL("127.0.0.1", "/status/403"), &kErrAuthRequired, "HTTP 403",
       "服务器答复 HTTP 403（拒绝访问）", "伺服器回覆 HTTP 403（拒絕存取）"},
      {"a status without words of its own", URL("127.0.0.1", "/status/418"), &kErrNotReadable, "HTTP 418",
       "服务器答复 HTTP 418", "伺服器回覆 HTTP 418"},
      {"a server that closes without a word", closed.URL("/plugin.json"), &kErrNotReadable,
       "Get \"" + closed.URL("/plugin.json") + "\": ", "连接被对方关闭", "連線被對方關閉"},
      {"an answer cut short", cut.URL("/plugin.json"), &kErrNotReadable, "read body: ",
       "读取服务器的答复失败：服务器的答复中途中断了", "讀取伺服器的回覆失敗：伺服器的回覆中途中斷了"},
      {"a certificate nobody vouches for", tls->URL("/plugin.json"), &kErrNotReadable,
       "Get \"" + tls->URL("/plugin.json") + "\": ", "服务器的证书不受信任", "伺服器的憑證不受信任"},
  };
  auto t = Tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fetched = t->fetchText(Context::Background(), c.url);
    ASSERT_FALSE(fetched.has_value());
    const Error& err = fetched.error();
    EXPECT_TRUE(err.Is(*c.kind)) << err.Text();
    const std::string kind = c.kind == &kErrAuthRequired ? "install_source: authentication required: "
                                                         : "install_source: source is not readable: ";
    const std::string lead = kind + c.url + ": ";
    ASSERT_TRUE(err.Text().starts_with(lead)) << err.Text();
    const std::string tail = err.Text().substr(lead.size());
    // A tail ending in ": " marks words that come from the library, so the test asks only that
    // some follow; other tails are compared whole.
    if (c.english_tail.ends_with(": ")) {
      // The library's words follow.
      ASSERT_TRUE(tail.starts_with(c.english_tail)) << tail;
      EXPECT_GT(tail.size(), c.english_tail.size()) << tail;
    } else {
      EXPECT_EQ(tail, c.english_tail);
    }
    const std::string zh_kind = c.kind == &kErrAuthRequired ? "安装来源需要身份验证：" : "无法读取安装来源：";
    const std::string tw_kind = c.kind == &kErrAuthRequired ? "安裝來源需要身分驗證：" : "無法讀取安裝來源：";
    // In English the view equals the error's own text. The Chinese views join kind, address and
    // cause with the full-width colon, and leave out the "Get" and "read body" wrapping of the
    // English.
    struct Said {
      const i18n::Messages* language;
      std::string said;
    } said[] = {
        {&i18n::English(), err.Text()},
        {&i18n::SimplifiedChinese(), zh_kind + c.url + "：" + c.zh},
        {&i18n::TraditionalChinese(), tw_kind + c.url + "：" + c.tw},
    };
    for (const Said& s : said) {
      // The error was made before any of these scopes began, so each pass shows that the language
      // is chosen when the error is said, not when it is created. Declared inside the loop, one
      // language's scope ends before the next begins.
      i18n::testing::ScopedInterface in(*s.language);
      EXPECT_EQ(i18n::SayAgain(err), s.said);
    }
  }
}

// Through tinyproxy on loopback: the proxy resolves names itself, so only a target
// written as an address can be judged, whatever its spelling.
TEST_F(FetchTest, ProxyHopRefusesInternalLiteralTargets) {
  // Declared before the proxy, so the folder is destroyed after it.
  auto dir = testpeers::TempDir();
  auto proxy = testpeers::StartTinyproxy(dir);
  ASSERT_TRUE(proxy->ready());
  netclient::ProxySettings settings;
  settings.mode = "custom";
  settings.url = "http://127.0.0.1:" + std::to_string(proxy->port());
  auto client = netclient::NewHTTPClient({}, {}, {}, {}, false, settings);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // This client replaces the tool's default one, so that the fetches below are set to go through
  // the proxy.
  auto t = Tool(*client);
  for (const std::string& url : {std::string("http://10.0.0.5/"), std::string("http://[fd00::1]/"), URL("0"),
                                 URL("00.0.0.0"), std::string("http://0x0a.0.0.5/")}) {
    auto body = t->fetchText(Context::Background(), url);
    ASSERT_FALSE(body.has_value()) << url << " was fetched through the proxy";
    // Searched for anywhere in the text, so unlike the direct case the exact ending is not fixed
    // here.
    EXPECT_NE(body.error().Text().find("refusing to fetch internal address "), std::string::npos)
        << body.error().Text();
  }
  // No lookup may happen on this side, not even for the odd spellings; an entry here would mean
  // that a literal had been treated as a name.
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace kestrune::installsource
