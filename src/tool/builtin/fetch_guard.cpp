#include "tool/builtin/fetch_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

using V4 = std::array<uint8_t, 4>;

bool blockedV4(const V4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 224 && a[1] == 0 && a[2] == 0) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool prefixIs(const uint8_t* b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address stands for, where it is one of the forms that
// reach an IPv4 host: mapped (::ffff:a.b.c.d), NAT64 (64:ff9b::a.b.c.d) and 6to4
// (2002:aabb:ccdd::).
std::optional<V4> embeddedV4(const uint8_t* b) {
  if (prefixIs(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) ||
      prefixIs(b, {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return V4{b[12], b[13], b[14], b[15]};
  }
  if (b[0] == 0x20 && b[1] == 0x02) return V4{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

bool blockedV6(const uint8_t* b) {
  if (auto v4 = embeddedV4(b)) return blockedV4(*v4);
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10
  if (b[0] == 0xFF && (b[1] & 0x0F) == 0x02) return true;     // link-local multicast
  static constexpr uint8_t kZero[16] = {};
  return std::memcmp(b, kZero, 16) == 0;                      // ::
}

bool isIPLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  std::string bare = host.substr(0, host.find('%'));
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

Error refusal(const std::string& host, const std::string& ip) {
  return Error::New(Sprintf("refusing to fetch internal address %s (resolves to %s)", host, ip));
}

}  // namespace

bool blockedFetchIP(std::string_view ip) {
  std::string bare(ip.substr(0, ip.find('%')));
  V4 v4;
  if (inet_pton(AF_INET, bare.c_str(), v4.data()) == 1) return blockedV4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) return blockedV6(v6);
  return false;
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  if (isIPLiteral(host)) return std::vector<std::string>{host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Error::New(Sprintf("lookup %s: %s", host, gai_strerror(rc))));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

netclient::Transport::DialGuard GuardedDial(FetchResolver resolve, std::shared_ptr<FetchDialState> state) {
  netclient::Transport::DialGuard guard;
  guard.pin = [resolve = std::move(resolve), state](const netclient::URL& target,
                                                    const std::optional<netclient::URL>& proxy)
      -> Result<std::string> {
    state->proxy = proxy;
    const std::string host = target.Hostname();
    if (proxy) {
      // The proxy resolves names itself; only a literal target can be judged here.
      if (isIPLiteral(host) && blockedFetchIP(host)) return Fail(refusal(host, host));
      return std::string();
    }
    if (isIPLiteral(host)) {
      if (blockedFetchIP(host)) return Fail(refusal(host, host));
      return std::string();
    }
    std::vector<std::string> ips = TRY(resolve(host));
    if (ips.empty()) return Fail(Error::New(Sprintf("lookup %s: no such host", host)));
    for (const auto& ip : ips) {
      if (blockedFetchIP(ip)) return Fail(refusal(host, ip));
    }
    return ips.front();
  };
  guard.dial = [state](const netclient::URL& target, const std::optional<netclient::URL>& proxy,
                       const std::string& ip) -> Error {
    if (state->dialled) state->dialled(ip);
    if (!proxy && (ip.empty() || blockedFetchIP(ip))) return refusal(target.Hostname(), ip);
    return {};
  };
  return guard;
}

}  // namespace kestrune::tool::builtin
