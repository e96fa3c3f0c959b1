#include "netclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::netclient {
namespace {

struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;
};

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[static_cast<size_t>(i)] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

struct CIDR {
  IP base;
  int bits = 0;
  bool Contains(const IP& ip) const {
    if (base.v4 != ip.v4) return false;
    const int offset = base.v4 ? 96 : 0;
    const int total = offset + bits;
    for (int i = 0; i < total; ++i) {
      const size_t byte = static_cast<size_t>(i / 8);
      const int bit = 7 - i % 8;
      if (((base.bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  auto [addr, bits_text, found] = strings::Cut(s, "/");
  if (!found || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // Go reads an IPv4 address written in IPv6 form as IPv6 here; inet_pton does not
  // tell them apart, so the written form decides.
  const bool v4 = addr.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  ip->v4 = v4;
  return CIDR{*ip, bits};
}

// host:port split as Go's net.SplitHostPort does for the forms used here.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (strings::HasPrefix(s, "[")) {
    ptrdiff_t close = strings::IndexByte(s, ']');
    if (close < 0 || static_cast<size_t>(close) + 1 >= s.size() || s[static_cast<size_t>(close) + 1] != ':') {
      return false;
    }
    *host = std::string(s.substr(1, static_cast<size_t>(close) - 1));
    *port = std::string(s.substr(static_cast<size_t>(close) + 2));
    return true;
  }
  ptrdiff_t colon = strings::LastIndexByte(s, ':');
  if (colon < 0) return false;
  std::string_view h = s.substr(0, static_cast<size_t>(colon));
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  *host = std::string(h);
  *port = std::string(s.substr(static_cast<size_t>(colon) + 1));
  return true;
}

struct IPMatch {
  IP ip;
  std::string port;
};
struct DomainMatch {
  std::string suffix;  // with a leading dot
  std::string port;
  bool match_host = false;  // the bare domain matches too
};

struct ParsedProxy {
  bool set = false;
  std::optional<URL> url;
  Error err;
};

ParsedProxy ParseProxy(std::string_view text) {
  ParsedProxy p;
  if (text.empty()) return p;
  p.set = true;
  auto u = ParseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (auto retry = ParseURL("http://" + std::string(text))) {
      p.url = std::move(*retry);
      return p;
    }
  }
  if (!u) {
    p.err = Errorf("invalid proxy address %q: %w", RedactMalformedURL(text), u.error());
    return p;
  }
  p.url = std::move(*u);
  return p;
}

struct Matcher {
  ParsedProxy http;
  ParsedProxy https;
  bool cgi = false;
  bool all = false;
  std::vector<CIDR> cidrs;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  explicit Matcher(const ProxyConfig& c)
      : http(ParseProxy(c.http_proxy)), https(ParseProxy(c.https_proxy)), cgi(c.cgi) {
    for (const std::string& item : strings::Split(c.no_proxy, ",")) {
      std::string p = strings::ToLower(strings::TrimSpace(item));
      if (p.empty()) continue;
      if (p == "*") {
        all = true;
        return;
      }
      if (auto cidr = ParseCIDR(p)) {
        cidrs.push_back(*cidr);
        continue;
      }
      std::string host, port;
      if (SplitHostPort(p, &host, &port)) {
        if (host.empty()) continue;
      } else {
        host = p;
        port.clear();
        if (strings::HasPrefix(host, "[") && strings::HasSuffix(host, "]"))
          host = host.substr(1, host.size() - 2);
      }
      if (auto ip = ParseIP(host)) {
        ips.push_back(IPMatch{*ip, port});
        continue;
      }
      if (host.empty()) continue;
      if (strings::HasPrefix(host, "*.")) host = host.substr(1);
      bool match_host = false;
      if (host[0] != '.') {
        match_host = true;
        host = "." + host;
      }
      domains.push_back(DomainMatch{host, port, match_host});
    }
  }

  bool UseProxy(const std::string& host_in, const std::string& port) const {
    if (host_in == "localhost") return false;
    auto ip = ParseIP(host_in);
    if (ip && IsLoopback(*ip)) return false;
    if (all) return false;
    const std::string host = strings::ToLower(strings::TrimSpace(host_in));
    if (ip) {
      for (const CIDR& c : cidrs) {
        if (c.Contains(*ip)) return false;
      }
      for (const IPMatch& m : ips) {
        if (m.ip.bytes == ip->bytes && (m.port.empty() || m.port == port)) return false;
      }
    }
    for (const DomainMatch& m : domains) {
      if (strings::HasSuffix(host, m.suffix) || (m.match_host && host == m.suffix.substr(1))) {
        if (m.port.empty() || m.port == port) return false;
      }
    }
    return true;
  }

  Result<std::optional<URL>> Choose(const URL& req) const {
    const ParsedProxy* proxy = nullptr;
    if (req.scheme == "https") {
      proxy = &https;
    } else if (req.scheme == "http") {
      proxy = &http;
      if (proxy->set && cgi) {
        return Fail(
            Error::New("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
      }
    }
    if (proxy == nullptr || !proxy->set) return std::optional<URL>();
    std::string port = req.Port();
    if (port.empty()) port = req.scheme == "https" ? "443" : "80";
    if (!UseProxy(req.Hostname(), port)) return std::optional<URL>();
    if (proxy->err) return Fail(proxy->err);
    return proxy->url;
  }
};

std::string EnvAny(std::string_view upper, std::string_view lower) {
  if (auto v = Getenv(upper); v && !v->empty()) return *v;
  if (auto v = Getenv(lower)) return *v;
  return "";
}

Error ValidateProxyURL(const URL& u) {
  const std::string scheme = strings::ToLower(u.scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Errorf("network proxy_url scheme %q: must be http|https|socks5|socks5h", SchemeForMessage(u));
  }
  if (u.Hostname().empty()) return Error::New("network proxy_url host is required");
  return {};
}

Result<URL> CustomProxyURL(const ProxySettings& proxy_spec) {
  std::string_view raw = strings::TrimSpace(proxy_spec.url);
  if (!raw.empty()) {
    auto u = ParseURL(raw);
    if (!u) return Fail(Errorf("network proxy_url: %w", u.error()));
    TRY(ValidateProxyURL(*u));
    return std::move(*u);
  }
  std::string type = strings::ToLower(strings::TrimSpace(proxy_spec.type));
  if (type.empty()) type = "http";
  if (type != "http" && type != "https" && type != "socks5" && type != "socks5h") {
    return Fail(Errorf("network proxy type %q: must be http|https|socks5|socks5h", proxy_spec.type));
  }
  std::string server(strings::TrimSpace(proxy_spec.server));
  if (server.empty()) return Fail(Error::New("network proxy server is required when proxy_mode = custom"));
  if (proxy_spec.port < 1 || proxy_spec.port > 65535) return Fail(Error::New("network proxy port must be 1..65535"));
  URL u;
  u.scheme = type;
  u.host =
      (server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" + std::to_string(proxy_spec.port);
  if (!proxy_spec.username.empty()) {
    u.has_user = true;
    u.username = proxy_spec.username;
    if (!proxy_spec.password.empty()) {
      u.has_password = true;
      u.password = proxy_spec.password;
    }
  }
  return u;
}

ProxyChooser WithDirectHosts(ProxyChooser chooser, const std::vector<std::string>& direct_hosts) {
  if (!chooser || direct_hosts.empty()) return chooser;
  std::vector<std::string> hosts;
  for (const std::string& h : direct_hosts) {
    std::string entry = strings::ToLower(strings::TrimSpace(h));
    if (!entry.empty()) hosts.push_back(std::move(entry));
  }
  if (hosts.empty()) return chooser;
  return
      [chooser = std::move(chooser), hosts = std::move(hosts)](const URL& req) -> Result<std::optional<URL>> {
        const std::string host = strings::ToLower(req.Hostname());
        for (const std::string& entry : hosts) {
          if (host == entry || strings::HasSuffix(host, "." + entry)) return std::optional<URL>();
        }
        return chooser(req);
      };
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  auto method = Getenv("REQUEST_METHOD");
  c.cgi = method && !method->empty();
  return c;
}

ProxyChooser ProxyConfig::Func() const {
  auto matcher = std::make_shared<const Matcher>(*this);
  return [matcher](const URL& req) { return matcher->Choose(req); };
}

Result<ProxyChooser> ProxyFunc(const ProxySettings& proxy_spec) {
  const std::string mode = NormalizeMode(proxy_spec.mode);
  ProxyChooser base;
  if (mode == "off") {
    return ProxyChooser();
  } else if (mode == "custom") {
    URL u = TRY(CustomProxyURL(proxy_spec));
    ProxyConfig c;
    c.http_proxy = u.String();
    c.https_proxy = c.http_proxy;
    c.no_proxy = std::string(strings::TrimSpace(proxy_spec.no_proxy));
    base = c.Func();
  } else {
    // "env", and "auto", which at present chooses as "env" does.
    base = ProxyConfig::FromEnvironment().Func();
  }
  return WithDirectHosts(std::move(base), proxy_spec.direct_hosts);
}

namespace {

void AddWrittenPassword(std::vector<std::string>& out, std::string_view raw) {
  raw = strings::TrimSpace(raw);
  if (size_t scheme = raw.find("://"); scheme != std::string_view::npos) raw.remove_prefix(scheme + 3);
  const size_t at = raw.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view userinfo = raw.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view password = userinfo.substr(colon + 1);
  if (password.empty()) return;
  out.emplace_back(password);
  if (auto decoded = PercentDecode(password); decoded && *decoded != password) out.push_back(std::move(*decoded));
}

}  // namespace

std::vector<std::string> ProxySecrets(const ProxySettings& proxy_spec) {
  std::vector<std::string> out;
  const std::string mode = NormalizeMode(proxy_spec.mode);
  if (mode == "off") return out;
  if (mode == "custom") {
    if (!strings::TrimSpace(proxy_spec.url).empty()) {
      AddWrittenPassword(out, proxy_spec.url);
    } else if (!proxy_spec.username.empty() && !proxy_spec.password.empty()) {
      out.push_back(proxy_spec.password);
    }
    return out;
  }
  const ProxyConfig env = ProxyConfig::FromEnvironment();
  AddWrittenPassword(out, env.http_proxy);
  AddWrittenPassword(out, env.https_proxy);
  return out;
}

Error Validate(const ProxySettings& proxy_spec) {
  auto chooser = ProxyFunc(proxy_spec);
  return ErrorOf(chooser);
}

}  // namespace kestrune::netclient
