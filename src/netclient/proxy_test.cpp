#include "netclient/proxy.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace kestrune::netclient {
namespace {

URL U(std::string_view raw) {
  auto u = ParseURL(raw);
  EXPECT_TRUE(u.has_value()) << raw;
  return u.value_or(URL{});
}

// The proxy chosen for raw, as "scheme://host" or "direct".
std::string Choice(const ProxyChooser& chooser, std::string_view raw) {
  if (!chooser) return "no chooser";
  auto r = chooser(U(raw));
  if (!r) return "error: " + r.error().Text();
  if (!r->has_value()) return "direct";
  return (*r)->scheme + "://" + (*r)->host;
}

ProxySettings Custom(std::string type, std::string server, int port) {
  ProxySettings s;
  s.mode = "custom";
  s.type = std::move(type);
  s.server = std::move(server);
  s.port = port;
  return s;
}

TEST(NormalizeMode, Vocabulary) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{" Custom ", "custom"}, {"", "auto"},   {"system", "auto"},
               {"OFF", "off"},         {"env", "env"}, {"auto", "auto"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeMode(c.in), c.want) << c.in;
}

TEST(ParseURL, GoForms) {
  URL u = U("http://us%40er:p%3Ass@[::1]:7890/a?b#c");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.username, "us@er");
  EXPECT_EQ(u.password, "p:ss");
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "7890");
  EXPECT_EQ(u.rest, "/a?b#c");
  EXPECT_EQ(u.String(), "http://us%40er:p%3Ass@[::1]:7890/a?b#c");
  EXPECT_EQ(u.Redacted(), "http://[::1]:7890/a?b#c");
  EXPECT_EQ(U("HTTPS://Example.com").scheme, "https");
  EXPECT_EQ(U("localhost:3128").opaque, "3128");

  auto bad_port = ParseURL("http://user:secret@host:12ab/");
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error().Text(), R"(parse "http://host:12ab/": invalid port ":12ab" after host)");
  EXPECT_FALSE(ParseURL("://x").has_value());
  EXPECT_FALSE(ParseURL("127.0.0.1:80").has_value());
  EXPECT_FALSE(ParseURL("http://a b/").has_value());
  EXPECT_FALSE(ParseURL("http://x/\n").has_value());
  // A later '@' may end a password with an unescaped '/': all of it goes.
  EXPECT_EQ(RedactURL("socks5://alice:hunter2@proxy:1080/x@y"), "socks5://y");
  EXPECT_EQ(RedactURL("http://user:p@ss/w0rd@host:3128"), "http://host:3128");
  EXPECT_EQ(RedactURL("http://us/er:pass@host"), "http://host");
  EXPECT_EQ(RedactURL("https://social.example:8443/@alice"), "https://social.example:8443/@alice");
  EXPECT_EQ(RedactURL("alice:hunter2@proxy:3128"), "proxy:3128");
  EXPECT_EQ(RedactURL("proxy:3128/a@b"), "proxy:3128/a@b");
  // Without a scheme the user name reads as one; neither it nor the password shows.
  for (const char* raw : {"alice:hunter2@proxy:3128", "alice:hunt#er2@proxy:3128", "alice:/hunter2@proxy"}) {
    URL user_first = U(raw);
    EXPECT_EQ(SchemeForMessage(user_first), "") << raw;
    EXPECT_EQ(user_first.Redacted().find_first_of("@"), std::string::npos) << user_first.Redacted();
    EXPECT_EQ(user_first.Redacted().find("hunt"), std::string::npos) << user_first.Redacted();
  }
  EXPECT_EQ(SchemeForMessage(U("ftp://alice:hunter2@proxy:21")), "ftp");

  // An unescaped '#', '/' or '?' in a password ends the authority early; the message
  // shows neither the user information nor the piece taken for a port.
  struct Bad {
    std::string_view raw, want;
  } bad[] = {
      {"http://alice:hunt#er2@proxy:3128", R"(parse "http://proxy:3128": invalid port after host)"},
      {"http://alice:hunt/er2@proxy:3128/v1", R"(parse "http://proxy:3128/v1": invalid port after host)"},
      {"socks5://alice:hunt?er2@proxy:1080", R"(parse "socks5://proxy:1080": invalid port after host)"},
      {"http://alice:hunt#er2@proxy\x01:1",
       R"(parse "http://proxy\x01:1": net/url: invalid control character in URL)"},
  };
  for (const auto& b : bad) {
    auto parsed = ParseURL(b.raw);
    ASSERT_FALSE(parsed.has_value()) << b.raw;
    EXPECT_EQ(parsed.error().Text(), b.want) << b.raw;
  }
}

TEST(CustomProxy, FieldsAndURL) {
  EXPECT_EQ(Choice(*ProxyFunc(Custom("socks5h", "::1", 7890)), "https://api.example.com/v1"),
            "socks5h://[::1]:7890");
  EXPECT_EQ(Choice(*ProxyFunc(Custom("", " proxy.lan ", 3128)), "http://api.example.com/"),
            "http://proxy.lan:3128");

  ProxySettings with_user = Custom("http", "p", 8080);
  with_user.username = "al:ice";
  with_user.password = "s@cret";
  auto chosen = (*ProxyFunc(with_user))(U("https://api.example.com"));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->username, "al:ice");
  EXPECT_EQ((*chosen)->password, "s@cret");
  with_user.password = "";
  with_user.username = "bob";
  chosen = (*ProxyFunc(with_user))(U("https://api.example.com"));
  EXPECT_FALSE((*chosen)->has_password);

  ProxySettings by_url;
  by_url.mode = "custom";
  by_url.url = " socks5://u:p@127.0.0.1:1080 ";
  by_url.server = "ignored";
  by_url.no_proxy = " internal.lan ";
  auto f = ProxyFunc(by_url);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Choice(*f, "https://api.example.com"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(Choice(*f, "https://git.internal.lan"), "direct");
  EXPECT_EQ(Choice(*f, "http://127.0.0.1:8080"), "direct");  // loopback is never proxied
}

TEST(CustomProxy, Refusals) {
  struct Case {
    ProxySettings proxy_spec;
    std::string want;
  } cases[] = {
      {Custom("", "", 99999), "network proxy server is required when proxy_mode = custom"},
      {Custom("FTP", "", 0), "network proxy type \"FTP\": must be http|https|socks5|socks5h"},
      {Custom("http", "p", 0), "network proxy port must be 1..65535"},
      {Custom("http", "p", 65536), "network proxy port must be 1..65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.proxy_spec).Text(), c.want);

  auto by_url = [](std::string url) {
    ProxySettings s;
    s.mode = "custom";
    s.url = std::move(url);
    return Validate(s).Text();
  };
  EXPECT_EQ(by_url("ftp://proxy:21"), "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h");
  EXPECT_EQ(by_url("http://:8080"), "network proxy_url host is required");
  EXPECT_EQ(by_url("alice:hunter2@proxy:3128"),
            "network proxy_url scheme \"\": must be http|https|socks5|socks5h");
  // The password never shows in the message.
  std::string parse_err = by_url("http://user:hunter2@proxy:80x");
  EXPECT_EQ(parse_err.find("hunter2"), std::string::npos) << parse_err;
  EXPECT_EQ(parse_err.rfind("network proxy_url: parse ", 0), 0u) << parse_err;
  EXPECT_EQ(by_url("http://alice:hunt#er2@proxy:3128"),
            R"(network proxy_url: parse "http://proxy:3128": invalid port after host)");
  EXPECT_FALSE(Validate(Custom("https", "p", 1)));
  EXPECT_FALSE(Validate(ProxySettings{}));
}

TEST(NoProxyList, StandardRules) {
  ProxyConfig c;
  c.http_proxy = "proxy:3128";  // no scheme: read as http
  c.https_proxy = "http://sproxy:3129";
  c.no_proxy =
      " Example.COM , .only-sub.org, *.star.net, 10.0.0.0/8, 192.168.1.5, [2001:db8::1]:8443, port.io:8080,,";
  ProxyChooser f = c.Func();
  struct Case {
    std::string_view url, want;
  } cases[] = {
      {"http://api.openai.com/v1", "http://proxy:3128"},
      {"https://api.openai.com/v1", "http://sproxy:3129"},
      {"http://example.com/", "direct"},
      {"https://API.Example.com:8443/", "direct"},
      {"https://badexample.com/", "http://sproxy:3129"},
      {"https://only-sub.org/", "http://sproxy:3129"},
      {"https://a.only-sub.org/", "direct"},
      {"https://x.star.net/", "direct"},
      {"https://10.2.3.4/", "direct"},
      {"https://11.2.3.4/", "http://sproxy:3129"},
      {"http://192.168.1.5:9000/", "direct"},
      {"https://[2001:db8::1]:8443/", "direct"},
      {"https://[2001:db8::1]/", "http://sproxy:3129"},
      {"http://port.io:8080/", "direct"},
      {"http://port.io/", "http://proxy:3128"},
      {"http://localhost:9/", "direct"},
      {"http://127.5.5.5/", "direct"},
      {"http://[::1]:80/", "direct"},
  };
  for (const auto& cs : cases) EXPECT_EQ(Choice(f, cs.url), cs.want) << cs.url;

  ProxyConfig star;
  star.https_proxy = "http://p:1";
  star.no_proxy = "a.com,*";
  EXPECT_EQ(Choice(star.Func(), "https://b.org"), "direct");

  ProxyConfig none;
  EXPECT_EQ(Choice(none.Func(), "https://b.org"), "direct");

  ProxyConfig cgi;
  cgi.http_proxy = "http://p:1";
  cgi.cgi = true;
  EXPECT_EQ(Choice(cgi.Func(), "http://b.org").rfind("error: refusing to use HTTP_PROXY", 0), 0u);
}

TEST(EnvironmentProxy, BothCasesAndDirectHosts) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    ASSERT_FALSE(Unsetenv(name));
  }
  ASSERT_FALSE(Setenv("https_proxy", "http://lower:1"));
  ASSERT_FALSE(Setenv("HTTP_PROXY", "http://upper:2"));
  ASSERT_FALSE(Setenv("NO_PROXY", "skip.me"));

  ProxySettings env;
  env.mode = "env";
  env.direct_hosts = {" Direct.Example ", ""};
  ProxyChooser f = *ProxyFunc(env);
  // Settings are read once, when the chooser is built.
  ASSERT_FALSE(Setenv("HTTPS_PROXY", "http://later:3"));
  EXPECT_EQ(Choice(f, "https://api.x.com"), "http://lower:1");
  EXPECT_EQ(Choice(f, "http://api.x.com"), "http://upper:2");
  EXPECT_EQ(Choice(f, "https://skip.me"), "direct");
  EXPECT_EQ(Choice(f, "https://direct.example:443/"), "direct");
  EXPECT_EQ(Choice(f, "https://API.DIRECT.EXAMPLE/"), "direct");
  EXPECT_EQ(Choice(f, "https://notdirect.example/"), "http://lower:1");

  ProxySettings automatic;  // "" means auto, which reads the environment too
  EXPECT_EQ(Choice(*ProxyFunc(automatic), "https://api.x.com"), "http://later:3");

  ProxySettings off;
  off.mode = "off";
  off.direct_hosts = {"x"};
  auto f_off = ProxyFunc(off);
  ASSERT_TRUE(f_off.has_value());
  EXPECT_FALSE(static_cast<bool>(*f_off));

  // A malformed variable fails the requests that would use it, without the password.
  for (const char* value : {"http://u:pw@bad\x01host:1", "u:pw@bad\x01host:1", "u:p#pw@bad\x01host:1"}) {
    ASSERT_FALSE(Setenv("HTTPS_PROXY", value));
    std::string err = Choice(*ProxyFunc(env), "https://api.x.com");
    EXPECT_EQ(err.rfind("error: invalid proxy address", 0), 0u) << err;
    EXPECT_EQ(err.find("pw"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kestrune::netclient
