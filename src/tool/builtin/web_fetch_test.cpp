/*
 * Runs the web_fetch tool against an HTTP server on loopback and, in the proxy tests, through a
 * tinyproxy process. Fetcher replaces the resolver with a fixed table and records the dialled
 * addresses, which lets a test prove both what came back and that no unexpected address was
 * contacted. WebFetchServer provides the routes, each shaped for one behaviour such as the size
 * cap, HTML detection or redirects. WebFetchProxy adds a proxy and a target name that is not
 * loopback. Expected texts are mostly compared in full, so a change to the header format or an
 * error wording shows up here.
 */
#include "tool/builtin/web_fetch.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "netclient/testpeers_test.h"

namespace kestrune::tool::builtin {
namespace {

using testpeers::HttpServer;

std::string FetchArgs(std::string_view url) {
  return MustMarshal(Json{{"url", url}});
}

// A fetch whose names resolve through a fixed table and whose dialled addresses
// are recorded, so a test can show that nothing but loopback was ever dialled.
using Names = std::map<std::string, std::vector<std::string>>;

// The callbacks given to the tool capture this, so a Fetcher must stay at one address for its
// whole life; the mutex member already rules out copying and moving.
class Fetcher {
 public:
  explicit Fetcher(Names names = {}, netclient::ProxySettings proxy = {}) : names_(std::move(names)) {
    // A Fetcher made without proxy settings connects directly.
    if (proxy.mode.empty()) proxy.mode = "off";
    FetchNet net;
    net.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      // Loopback is answered without a table entry, because the test server's URLs use these two
      // hosts.
      if (host == "localhost" || host == "127.0.0.1") return std::vector<std::string>{"127.0.0.1"};
      auto it = names_.find(host);
      if (it == names_.end()) return Fail(Error::New("lookup " + host + ": no such host"));
      return it->second;
    };
    net.dialled = [this](const std::string& ip) {
      // Pairs with the lock in Dialled, so an address may be recorded on a different thread from
      // the one reading the list.
      std::lock_guard lock(mu_);
      dialled_.push_back(ip);
    };
    tool_ = NewWebFetch(std::move(proxy), std::move(net));
  }
  ExecuteResult Fetch(std::string_view url) { return tool_->Execute(Context::Background(), FetchArgs(url)); }
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held; the caller gets a snapshot that later dials do not
    // change.
    return dialled_;
  }

 private:
  Names names_;
  std::mutex mu_;
  std::vector<std::string> dialled_;
  // Declared last and therefore destroyed first, so this reference to the tool is gone before the
  // table, mutex and list its callbacks use.
  ToolPtr tool_;
};

TEST(WebFetch, RefusesBadArgumentsAndURLs) {
  // Uses the default network settings, which is acceptable only because each case below is
  // rejected before a request is made.
  auto tool = NewWebFetch({});
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[1]", "invalid args: "},
      {R"({"url":5})", "invalid args: "},
      {"{}", "url is required"},
      {FetchArgs("example.com/page"), "url must be an absolute http(s) address"},
      {FetchArgs("ftp://example.com/f"), "url must be an absolute http(s) address"},
      {FetchArgs("file:///etc/passwd"), "url must be an absolute http(s) address"},
      {FetchArgs(" http://example.com/"), "url must be an absolute http(s) address"},
      {FetchArgs("http://[::1"), "url must be an absolute http(s) address"},
  };
  for (const auto& c : cases) {
    auto r = tool->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r.err) << c.args;
    // Only the beginning is compared, since the JSON error's own wording follows "invalid args: ".
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.args << " -> " << r.err.Text();
  }
  EXPECT_EQ(tool->Name(), "web_fetch");
  EXPECT_TRUE(tool->ReadOnly());
  EXPECT_EQ(tool::As<SnipHinter>(*tool)->SnipHint(), (tool::SnipHint{120, 12, 12000, 2000}));
}

class WebFetchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = http_.server;
    // Echoes the User-Agent so the test can see the header the tool sent. The body is 45 bytes up
    // to the agent, 22 for "kestrune-web-fetch/1.0" and 11 for the closing tags, which makes the
    // 78 bytes expected later.
    s.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><title>T</title><p>Hello <b>there</b>, " + req.get_header_value("User-Agent") +
                          "</p></html>",
                      "text/html; charset=utf-8");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    // HTML labelled as text/plain: it must be recognised from the body.
    s.Get("/doctype", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><p>a</p><p>b</p>", "text/plain");
    });
    // The 600 spaces keep the html tag away from the start of the body, and the content type does
    // not contain "text/html". The tags are therefore expected to come back untouched.
    s.Get("/xhtml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<?xml version=\"1.0\"?>\n" + std::string(600, ' ') + "<html><p>x</p></html>",
                      "application/xhtml+xml");
    });
    s.Get("/blank",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("   \n ", "text/plain"); });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 'x'), "text/plain");
    });
    s.Get("/bomb", [](const httplib::Request&, httplib::Response& res) {
      // Static, so the compressed data is produced once, on the first request to this route.
      static const std::string bomb = testpeers::GzipBomb(size_t{256} << 20, 'a');
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    // /hop/n takes n redirects to arrive: /hop/2 leads to /hop/1, then to /hop/0, which answers
    // with text.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    http_.Start();
  }

  // The host can be replaced by any name the Fetcher's table maps to loopback; the port remains
  // the server's.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return http_.URL(path, host);
  }

  HttpServer http_;
};

TEST_F(WebFetchServer, ReturnsPagesWithStatusHeader) {
  Fetcher f(Names{{"docs.example", {"127.0.0.1"}}});
  struct Case {
    std::string url, want;
  } cases[] = {
      {url("/page"), "status 200 OK · text/html · 78 bytes\n\n# T\n\nHello there, kestrune-web-fetch/1.0"},
      {url("/page", "docs.example"),
       "status 200 OK · text/html · 78 bytes\n\n# T\n\nHello there, kestrune-web-fetch/1.0"},
      {url("/missing", "localhost"), "status 404 Not Found · text/plain · 12 bytes\n\nno such page"},
      {"HTTP://127.0.0.1:" + std::to_string(http_.port()) + "/doctype",
       "status 200 OK · text/plain · 31 bytes\n\na\nb"},
      {url("/blank"), "(empty body — status 200 OK)"},
  };
  for (const auto& c : cases) {
    auto r = f.Fetch(c.url);
    ASSERT_FALSE(r.err) << c.url << ": " << r.err.Text();
    EXPECT_EQ(r.text, c.want) << c.url;
  }
  auto xhtml = f.Fetch(url("/xhtml"));
  ASSERT_FALSE(xhtml.err);
  EXPECT_TRUE(xhtml.text.ends_with("<html><p>x</p></html>")) << xhtml.text;
  // Each name used above, docs.example included, must have led to loopback.
  for (const auto& ip : f.Dialled()) EXPECT_EQ(ip, "127.0.0.1");
}

TEST_F(WebFetchServer, CutsTheBodyAtOneMebibyte) {
  Fetcher f;
  auto r = f.Fetch(url("/big"));
  ASSERT_FALSE(r.err) << r.err.Text();
  // The server sends 3 MiB; the header reports the size after the cut.
  EXPECT_EQ(r.text, "status 200 OK · text/plain · 1048576 bytes\n\n" + std::string(1 << 20, 'x'));
}

// The cap counts decoded bytes: a gzip body that expands to 256 MiB is read only to
// the cap, so it costs about that much memory.
TEST_F(WebFetchServer, CutsACompressedBodyAtOneMebibyteOfDecodedBytes) {
  Fetcher f;
  // When the peak cannot be reset or read, the memory check is skipped and the text checks still
  // run.
  const bool measured = testpeers::ResetPeakResident();
  const int64_t before = testpeers::PeakResident();
  auto r = f.Fetch(url("/bomb"));
  ASSERT_FALSE(r.err) << r.err.Text();
  if (measured && before > 0) {
    // The limit of 64 MiB lies well above the 1 MiB cap and well below the 256 MiB the body would
    // expand to. The server runs in this process and may build its compressed data within the
    // measured span, so that counts as well.
    EXPECT_LT(testpeers::PeakResident() - before, int64_t{64} << 20);
  }
  EXPECT_NE(r.text.find(" · 1048576 bytes\n\n"), std::string::npos) << r.text.substr(0, 100);
  EXPECT_TRUE(r.text.ends_with("\n\n" + std::string(1 << 20, 'a')));
}

TEST_F(WebFetchServer, GuardRefusesInternalAddressesBeforeDialling) {
  // One refused address is enough to refuse a name: mixed.example lists loopback first and still
  // fails on 10.0.0.5. An IPv4-mapped address is judged by the IPv4 address inside it.
  Fetcher f(Names{{"intranet.example", {"192.168.1.10"}},
                  {"mixed.example", {"127.0.0.1", "10.0.0.5"}},
                  {"mapped.example", {"::ffff:172.16.0.9"}},
                  {"empty.example", {}}});
  const std::string port = std::to_string(http_.port());
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://intranet.example:" + port + "/page", "intranet.example (resolves to 192.168.1.10)"},
      {"http://mixed.example:" + port + "/page", "mixed.example (resolves to 10.0.0.5)"},
      {"http://mapped.example:" + port + "/page", "mapped.example (resolves to ::ffff:172.16.0.9)"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254 (resolves to 169.254.169.254)"},
      {"http://100.64.0.1/", "100.64.0.1 (resolves to 100.64.0.1)"},
      {"http://0.0.0.0:" + port + "/page", "0.0.0.0 (resolves to 0.0.0.0)"},
      {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1 (resolves to ::ffff:10.0.0.1)"},
      {"http://[64:ff9b::a9fe:a9fe]/", "64:ff9b::a9fe:a9fe (resolves to 64:ff9b::a9fe:a9fe)"},
      {"http://[2002:c0a8:101::1]/", "2002:c0a8:101::1 (resolves to 2002:c0a8:101::1)"},
      {"http://[fe80::1]/", "fe80::1 (resolves to fe80::1)"},
      {"http://[fd00::1]/", "fd00::1 (resolves to fd00::1)"},
      {"http://[::]:" + port + "/", ":: (resolves to ::)"},
  };
  for (const auto& c : cases) {
    auto r = f.Fetch(c.url);
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_TRUE(r.err.Text().starts_with("fetch " + c.url + ": ")) << r.err.Text();
    // The reported address is the offending one, written as the resolver returned it; IPv6 hosts
    // appear without their brackets.
    EXPECT_TRUE(r.err.Text().ends_with("refusing to fetch internal address " + c.want)) << r.err.Text();
  }
  // The table maps this name to an empty list, so the resolver succeeds with no addresses. That
  // must read as a failed lookup.
  auto none = f.Fetch("http://empty.example:" + port + "/page");
  EXPECT_TRUE(none.err.Text().ends_with("lookup empty.example: no such host")) << none.err.Text();
  // Nothing was dialled, not even the permitted loopback address of mixed.example, so the check
  // comes before the first connection.
  EXPECT_TRUE(f.Dialled().empty());
}

TEST_F(WebFetchServer, RedirectHopsPassTheGuardAndTheLimit) {
  // The first hop is allowed, as public.example maps to loopback; the refusal has to come from
  // checking the redirect's target.
  http_.server.Get("/to-internal", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://intranet.example:" + std::to_string(http_.port()) + "/page");
  });
  Fetcher f(Names{{"intranet.example", {"192.168.1.10"}}, {"public.example", {"127.0.0.1"}}});
  auto hop = f.Fetch(url("/to-internal", "public.example"));
  ASSERT_TRUE(hop.err);
  EXPECT_TRUE(hop.err.Text().ends_with(
      "refusing to fetch internal address intranet.example (resolves to 192.168.1.10)"))
      << hop.err.Text();

  // Ten redirects are the most that are followed: /hop/10 makes eleven requests and arrives, while
  // /hop/11 would need an eleventh redirect.
  auto ten = f.Fetch(url("/hop/10"));
  ASSERT_FALSE(ten.err) << ten.err.Text();
  EXPECT_TRUE(ten.text.ends_with("\n\narrived"));
  auto eleven = f.Fetch(url("/hop/11"));
  ASSERT_TRUE(eleven.err);
  EXPECT_TRUE(eleven.err.Text().ends_with("stopped after 10 redirects")) << eleven.err.Text();
  for (const auto& ip : f.Dialled()) EXPECT_EQ(ip, "127.0.0.1");
}

// Through tinyproxy on loopback; the target is this machine under a name that is
// not loopback, since loopback names bypass proxies.
class WebFetchProxy : public WebFetchServer {
 protected:
  void SetUp() override {
    // Looked up before anything is started. GTEST_SKIP returns from SetUp at once and the test
    // body does not run, so host_ is set whenever a test uses it.
    auto host = testpeers::FindProxiedHost();
    if (!host) GTEST_SKIP() << "no non-loopback name for this machine";
    host_ = *host;
    WebFetchServer::SetUp();
    dir_ = testpeers::TempDir();
  }
  // user_info is inserted as it stands, so it has to bring its own trailing "@"; empty means no
  // credentials.
  netclient::ProxySettings Proxy(int port, const std::string& user_info = "") {
    netclient::ProxySettings proxy;
    proxy.mode = "custom";
    proxy.url = "http://" + user_info + "127.0.0.1:" + std::to_string(port);
    return proxy;
  }

  testpeers::ProxiedHost host_;
  std::string dir_;
};

TEST_F(WebFetchProxy, TunnelsAndRefuses) {
  auto proxy = testpeers::StartTinyproxy(dir_);
  ASSERT_TRUE(proxy->ready());
  // The name table is empty, so looking up host_.name through this resolver would fail the fetch.
  Fetcher f({}, Proxy(proxy->port()));
  // The proxy resolves the name; nothing is resolved here.
  auto ok = f.Fetch(url("/page", host_.name));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_TRUE(ok.text.starts_with("status 200 OK · text/html"));
  for (const auto& ip : f.Dialled()) EXPECT_EQ(ip, "127.0.0.1");  // only the proxy was dialled

  // A literal address needs no lookup and is refused here although the proxy would make the
  // connection.
  auto literal = f.Fetch("http://192.168.1.10/");
  EXPECT_TRUE(literal.err.Text().ends_with(
      "refusing to fetch internal address 192.168.1.10 (resolves to 192.168.1.10)"))
      << literal.err.Text();

  // Numeric spellings that a resolver, curl or the proxy reads as the same address.
  const std::string port = std::to_string(http_.port());
  for (std::string host : {"0", "0x0.0", "00.0.0.0", "167772161", "0xa.0.0.1", "012.1", "10.0.0.1."}) {
    auto r = f.Fetch("http://" + host + ":" + port + "/page");
    ASSERT_TRUE(r.err) << host << " -> " << r.text.substr(0, 80);
    // Only the host as typed is fixed; the spelling of the resolved address after it is left open.
    EXPECT_NE(r.err.Text().find("refusing to fetch internal address " + host + " (resolves to "),
              std::string::npos)
        << r.err.Text();
  }

  // Ports held for the test, so that no other test's server is given them meanwhile: the
  // refused target's on the address the proxy connects to.
  testpeers::ReservedPort closed(host_.ip), no_proxy_port;
  auto refused = f.Fetch("http://" + host_.name + ":" + std::to_string(closed.port()) + "/");
  ASSERT_TRUE(refused.err);
  // The proxy is reachable but its target is not, so the proxy answers CONNECT with an error; any
  // status in the 500s is accepted.
  EXPECT_NE(refused.err.Text().find(": proxy CONNECT failed: 5"), std::string::npos) << refused.err.Text();

  // Here the proxy itself does not answer, so the message must name the proxy and carry no CONNECT
  // status.
  Fetcher down({}, Proxy(no_proxy_port.port()));
  auto no_proxy = down.Fetch(url("/page", host_.name));
  EXPECT_NE(no_proxy.err.Text().find(": connect to proxy 127.0.0.1: "), std::string::npos)
      << no_proxy.err.Text();
}

TEST_F(WebFetchProxy, BasicAuthentication) {
  auto proxy = testpeers::StartTinyproxy(dir_, "alice", "s3cret");
  ASSERT_TRUE(proxy->ready());
  // The temporary Fetcher lasts until the end of the full expression, which is long enough because
  // Fetch returns its result by value.
  auto ok = Fetcher({}, Proxy(proxy->port(), "alice:s3cret@")).Fetch(url("/page", host_.name));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_TRUE(ok.text.starts_with("status 200 OK"));
  // Missing and wrong credentials must end in the same message.
  for (std::string user_info : {"", "alice:wrong@"}) {
    auto denied = Fetcher({}, Proxy(proxy->port(), user_info)).Fetch(url("/page", host_.name));
    ASSERT_TRUE(denied.err) << user_info;
    EXPECT_TRUE(denied.err.Text().ends_with("proxy CONNECT failed: 407 Proxy Authentication Required"))
        << denied.err.Text();
    // The rejected password must not show up in the error text.
    EXPECT_EQ(denied.err.Text().find("wrong"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::tool::builtin
