// The user's network settings as proxy choice: no proxy, the proxy of the environment
// (HTTP_PROXY, HTTPS_PROXY, NO_PROXY in either case), or a proxy from the
// configuration, plus hosts that are always reached directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netclient/url.h"

namespace kestrune::netclient {

struct ProxySettings {
  std::string mode;      // "off", "env", "auto" or "custom"; anything else is "auto"
  std::string url;       // custom: a complete proxy URL, preferred over the fields below
  std::string no_proxy;  // custom: hosts that bypass the proxy (standard no-proxy list)
  std::string type;      // custom without url: "http" (default), "https", "socks5", "socks5h"
  std::string server;
  int port = 0;
  std::string username;
  std::string password;                   // used only with a user name
  std::vector<std::string> direct_hosts;  // always direct, in every mode but "off"
};

// "env", "off" or "custom" when mode (trimmed, any case) is one of them, else "auto".
std::string NormalizeMode(std::string_view mode);

// Picks the proxy for an outgoing request: a proxy URL, nullopt for a direct
// connection, or an error that fails the request.
using ProxyChooser = std::function<Result<std::optional<URL>>(const URL& request)>;

// The chooser of proxy_spec; an empty chooser in "off" mode. Fails for invalid custom
// settings (never replaced by a direct connection).
Result<ProxyChooser> ProxyFunc(const ProxySettings& proxy_spec);

// The error that building the chooser of proxy_spec gives.
Error Validate(const ProxySettings& proxy_spec);

// The proxy passwords proxy_spec can send (the configured one, or those in the
// environment's proxy variables), as written and decoded, for keeping them out of
// any text shown. A malformed value counts everything between its first ':' and its
// last '@' as a password, since its own parse may have cut the real one short.
std::vector<std::string> ProxySecrets(const ProxySettings& proxy_spec);

// The standard proxy configuration: a proxy per request scheme, a no-proxy list of
// host names, domain suffixes ("example.com" also covers its subdomains), IP
// addresses and CIDR ranges, each optionally with a port, or "*". Loopback hosts are
// always reached directly. A proxy text that does not parse fails each request that
// would use it.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // running as a CGI program: HTTP_PROXY may come from a request header

  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, upper case first, then lower case.
  static ProxyConfig FromEnvironment();
  ProxyChooser Func() const;
};

}  // namespace kestrune::netclient
